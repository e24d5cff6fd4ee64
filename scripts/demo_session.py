"""A short host session with the agent on a pty, in a temporary environment."""
import json, os, pty, select, subprocess, sys, tempfile, termios, tty

agent = os.path.abspath(sys.argv[1])
with tempfile.TemporaryDirectory() as tmp:
    master, slave = pty.openpty()
    tty.setraw(slave)
    path = os.ttyname(slave)
    # keep our slave end open so the host side never sees a hang-up
    conf = os.path.join(tmp, "pf/Norvane/vEltra/Agent/Conf")
    os.makedirs(conf)
    with open(os.path.join(conf, "TAVAgentCore.json"), "w") as f:
        json.dump({"Qmp": {"VirtioPath": path}, "Metadata": {"Host": "127.0.0.1", "Port": 9}}, f)
    env = dict(os.environ, ProgramFiles=os.path.join(tmp, "pf"), ProgramData=os.path.join(tmp, "pd"))
    env.pop("INVOCATION_ID", None)
    proc = subprocess.Popen([agent], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    buf = b""
    def request(line):
        global buf
        print("host  > " + line)
        os.write(master, line.encode() + b"\n")
        while b"\n" not in buf:
            r, _, _ = select.select([master], [], [], 10)
            if not r:
                raise SystemExit("no reply")
            buf += os.read(master, 65536)
        reply, _, buf = buf.partition(b"\n")
        print("agent < " + reply.decode(errors="replace"))
    try:
        request('{"execute":"guest-sync","arguments":{"id":1234}}')
        request('{"execute":"guest-ping"}')
        request('{"execute":"guest-info"}')
        request('{"execute":"no-such-command"}')
    finally:
        proc.terminate()
        proc.wait()
