# Fails when PROGRAM imports a DLL outside the loader's known list
# (KnownDLLs, as on Windows 10 and later): the loader resolves any other
# import before main, looking in the program's own folder first.
# cmake -DOBJDUMP=... -DPROGRAM=... -P known_dlls.cmake
cmake_minimum_required(VERSION 3.25)
set(KNOWN_DLLS
  advapi32 clbcatq combase comdlg32 coml2 difxapi gdi32 gdiplus imagehlp imm32 kernel32 msctf msvcrt
  normaliz nsi ntdll ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32 shlwapi user32 wldap32
  ws2_32)
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read the imports of ${PROGRAM}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
if(NOT imports)
  message(FATAL_ERROR "no imports found in ${PROGRAM}")
endif()
set(outside "")
foreach(line IN LISTS imports)
  string(REGEX REPLACE "^DLL Name: (.+)\\.[dD][lL][lL]$" "\\1" name "${line}")
  string(TOLOWER "${name}" name)
  if(NOT name IN_LIST KNOWN_DLLS)
    list(APPEND outside "${line}")
  endif()
endforeach()
if(outside)
  message(FATAL_ERROR "${PROGRAM} imports DLLs outside KnownDLLs: ${outside}")
endif()
message(STATUS "${PROGRAM}: ${imports}")
