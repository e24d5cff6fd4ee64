# cmake --install rules: the binary, the systemd unit and the agent's folders.
# The folders are where the agent looks when ProgramFiles and ProgramData are
# not set (/opt and /var/lib); DESTDIR applies to all of them.
include(GNUInstallDirs)

set(AGENT_PROGRAM_FOLDER "/opt/Norvane/vEltra/Agent" CACHE PATH "Program folder (Conf, Plugins)")
set(AGENT_DATA_FOLDER "/var/lib/Norvane/vEltra/Agent" CACHE PATH "Data folder (Logs, Datastore)")
set(AGENT_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" CACHE PATH "Folder of the systemd unit")

install(TARGETS veltra-tav-agent RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

set(AGENT_INSTALLED_BINARY "${CMAKE_INSTALL_FULL_SBINDIR}/veltra-tav-agent")
configure_file(${CMAKE_CURRENT_LIST_DIR}/veltra-tav-agent.service.in
               ${CMAKE_BINARY_DIR}/packaging/veltra-tav-agent.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/veltra-tav-agent.service DESTINATION ${AGENT_UNIT_DIR})

set(AGENT_FOLDER_MODE DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
install(DIRECTORY DESTINATION ${AGENT_PROGRAM_FOLDER}/Conf ${AGENT_FOLDER_MODE})
install(DIRECTORY DESTINATION ${AGENT_PROGRAM_FOLDER}/Plugins ${AGENT_FOLDER_MODE})
install(DIRECTORY DESTINATION ${AGENT_DATA_FOLDER}/Logs ${AGENT_FOLDER_MODE})
install(DIRECTORY DESTINATION ${AGENT_DATA_FOLDER}/Datastore ${AGENT_FOLDER_MODE})

# The default logging configuration, as a starting point for Conf/TAVAgentLog.json.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/TAVAgentLog.json
        DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME TAVAgentLog.json.example)
