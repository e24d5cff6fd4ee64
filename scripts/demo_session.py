"""A short host session with the agent on a pty, in a temporary environment."""
import http.server, json, os, pty, select, subprocess, sys, tempfile, termios, threading, tty


class MetadataStandIn(http.server.BaseHTTPRequestHandler):
    """The instance-metadata service on loopback: the agent asks it for the
    instance type before it serves the port."""

    def do_GET(self):
        if self.path.split("?")[0] == "/tav-metadata/latest/instance-type":
            status, body = 200, b'"std.large"'
        else:
            status, body = 404, b"not found"
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


agent = os.path.abspath(sys.argv[1])
# Never the link-local metadata address: the agent asks this loopback stand-in.
metadata = http.server.ThreadingHTTPServer(("127.0.0.1", 0), MetadataStandIn)
threading.Thread(target=metadata.serve_forever, daemon=True).start()
with tempfile.TemporaryDirectory() as tmp:
    master, slave = pty.openpty()
    tty.setraw(slave)
    path = os.ttyname(slave)
    # keep our slave end open so the host side never sees a hang-up
    conf = os.path.join(tmp, "pf/Norvane/vEltra/Agent/Conf")
    os.makedirs(conf)
    with open(os.path.join(conf, "TAVAgentCore.json"), "w") as f:
        json.dump({"Qmp": {"VirtioPath": path}, "Metadata": {"Host": "127.0.0.1", "Port": metadata.server_address[1]}}, f)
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
        metadata.shutdown()
