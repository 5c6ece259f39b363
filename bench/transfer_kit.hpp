#pragma once

// Transfers of whole files through the gateway test bed, for the benchmarks that time them: a
// server for the gateway's namespace (it sends a file on request, or takes a stream and answers
// with its SHA-256, at full speed or paced like a slow receiver), a client that reports what it moved
// with its SHA-256, random files and shell helpers.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tirko::bench {

// server.py FOLDER SOURCE_PORT SINK_PORT [SLOW_SINK_PORT BYTES_PER_SECOND]: prints "ready" once all
// listen. With TRANSFER_CONGESTION in its environment its connections use that congestion control
// (set on each socket: the system's default stays as it is).
inline const char* serverScript = R"(
import hashlib, os, socket, socketserver, sys, threading, time
folder = sys.argv[1]
congestion = os.environ.get('TRANSFER_CONGESTION', '').encode()
class Source(socketserver.BaseRequestHandler):
    def handle(self):
        name = self.request.makefile('rb').readline().decode().strip()
        with open(os.path.join(folder, os.path.basename(name)), 'rb') as f:
            try:
                self.request.sendfile(f)
            except (BrokenPipeError, ConnectionResetError):
                pass  # a client that stops reading part way (the end-of-run rows do)
class Sink(socketserver.BaseRequestHandler):
    rate = 0
    def handle(self):
        h, n, start = hashlib.sha256(), 0, time.monotonic()
        while True:
            b = self.request.recv(1 << 16 if self.rate else 1 << 20)
            if not b:
                break
            h.update(b)
            n += len(b)
            if self.rate:
                time.sleep(max(0, n / self.rate - (time.monotonic() - start)))
        try:
            self.request.sendall(h.hexdigest().encode())
        except (BrokenPipeError, ConnectionResetError):
            pass  # a client that left before the answer (the end-of-run rows do)
class SlowSink(Sink):
    rate = int(sys.argv[5]) if len(sys.argv) > 5 else 0
class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1380)
        if congestion:  # the accepted connections take it from the listening socket
            self.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, congestion)
        super().server_bind()
servers = [Server(('0.0.0.0', int(sys.argv[2])), Source), Server(('0.0.0.0', int(sys.argv[3])), Sink)]
if len(sys.argv) > 5:
    servers.append(Server(('0.0.0.0', int(sys.argv[4])), SlowSink))
for server in servers[1:]:
    threading.Thread(target=server.serve_forever, daemon=True).start()
print('ready', flush=True)
servers[0].serve_forever()
)";

// down|up HOST PORT FILE [MSS]: prints "<bytes> <seconds> <sha256>". With OUTAGE_AT (bytes) and
// OUTAGE_COMMAND in its environment it starts that command once it has moved that many bytes; with
// TRANSFER_CONGESTION its connection uses that congestion control.
inline const char* clientScript = R"(
import hashlib, os, socket, subprocess, sys, time
mode, host, port, path = sys.argv[1:5]
outage_at = int(os.environ.get('OUTAGE_AT', '0'))
def progress(n):
    global outage_at
    if outage_at and n >= outage_at:
        outage_at = 0
        subprocess.Popen(os.environ['OUTAGE_COMMAND'], shell=True)
s = socket.socket()
if len(sys.argv) > 5:
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, int(sys.argv[5]))
if os.environ.get('TRANSFER_CONGESTION'):
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, os.environ['TRANSFER_CONGESTION'].encode())
s.connect((host, int(port)))
start = time.monotonic()
if mode == 'down':
    s.sendall(os.path.basename(path).encode() + b'\n')
    h, n = hashlib.sha256(), 0
    while True:
        b = s.recv(1 << 20)
        if not b:
            break
        h.update(b)
        n += len(b)
        progress(n)
    digest = h.hexdigest()
else:
    with open(path, 'rb') as f:
        if outage_at:
            n = 0
            while b := f.read(1 << 16):
                s.sendall(b)
                n += len(b)
                progress(n)
        else:
            n = s.sendfile(f)
    s.shutdown(socket.SHUT_WR)
    answer = b''
    while True:
        b = s.recv(100)
        if not b:
            break
        answer += b
    digest = answer.decode()
# One write: clients that finish together share the pipe, and print() writes its pieces one by
# one when Python runs unbuffered.
os.write(1, ('%d %f %s\n' % (n, time.monotonic() - start, digest)).encode())
)";

inline std::string shellOutput(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

inline bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Writes server.py and client.py into `folder`.
inline void writeTransferScripts(const std::string& folder) {
    std::ofstream(folder + "/server.py") << serverScript;
    std::ofstream(folder + "/client.py") << clientScript;
}

// A file of `mib` MiB of random bytes; its SHA-256, empty when it could not be written.
inline std::string randomFile(const std::string& path, int mib) {
    if (!shell("head -c " + std::to_string(mib << 20) + " /dev/urandom > " + path)) return "";
    std::string sha256;
    std::istringstream(shellOutput("sha256sum " + path)) >> sha256;
    return sha256;
}

// Starts the server of `folder` in the namespace; its process, or -1 when it did not come up. A
// slow sink port (not 0) takes uploads at `slowSinkRate` bytes a second.
inline pid_t startTransferServer(const std::string& namespaceName, const std::string& folder, uint16_t sourcePort,
                                 uint16_t sinkPort, uint16_t slowSinkPort = 0, uint64_t slowSinkRate = 0) {
    std::string start = "ip netns exec " + namespaceName + " python3 " + folder + "/server.py " + folder + " " +
                        std::to_string(sourcePort) + " " + std::to_string(sinkPort);
    if (slowSinkPort != 0) start += " " + std::to_string(slowSinkPort) + " " + std::to_string(slowSinkRate);
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t server = fork();
    if (server == 0) {
        dup2(ready[1], 1);
        execl("/bin/sh", "sh", "-c", ("exec " + start).c_str(), nullptr);
        _exit(127);
    }
    close(ready[1]);
    char word[8] = {};
    const bool up = read(ready[0], word, 5) == 5;
    close(ready[0]);
    if (up) return server;
    if (server > 0) {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
    return -1;
}

inline void stopTransferServer(pid_t server) {
    if (server <= 0) return;
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
}

}  // namespace tirko::bench
