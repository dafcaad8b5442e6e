"""kv_simulator on a pseudo-terminal and dyx_gateway in front of it, as the status page's Python tests
start them: each waits for its ready line with a bound, and is stopped by the process id started here."""

import os
import select
import signal
import subprocess
import tempfile
import time

START_LIMIT_S = 10


def read_line(process, limit_s=START_LIMIT_S):
    """The next line of the process's standard output without its LF, or None within limit_s."""
    end = time.monotonic() + limit_s
    line = b""
    while time.monotonic() < end:
        ready, _, _ = select.select([process.stdout], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            break
        byte = os.read(process.stdout.fileno(), 1)
        if not byte:
            break
        if byte == b"\n":
            return line.decode()
        line += byte
    return None


def stop(process):
    """Ends a process started here: SIGCONT (it may be stopped), SIGTERM, then SIGKILL."""
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGCONT)
    process.terminate()
    try:
        process.wait(timeout=START_LIMIT_S)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Simulator:
    def __init__(self, path, arguments):
        self.process = subprocess.Popen([path, *arguments], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        ready = read_line(self.process)
        if not ready or not ready.startswith("READY "):
            stop(self.process)
            raise RuntimeError(f"kv_simulator did not get ready: {ready!r}")
        self.device = ready[len("READY "):]

    def pause(self):
        """The controller stops answering: the process is stopped, its pseudo-terminal stays."""
        self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def stop(self):
        stop(self.process)


class Gateway:
    """dyx_gateway with --listen 127.0.0.1:0 and a configuration file made from config_text."""

    def __init__(self, path, library, config_text, arguments=()):
        self.directory = tempfile.TemporaryDirectory(prefix="gateway-page-")
        config = os.path.join(self.directory.name, "gateway.toml")
        with open(config, "w") as file:
            file.write(config_text)
        self.errors = open(os.path.join(self.directory.name, "stderr"), "w+")
        self.process = subprocess.Popen(
            [path, "--library", library, "--listen", "127.0.0.1:0", "--config", config, *arguments],
            stdout=subprocess.PIPE, stderr=self.errors, stdin=subprocess.DEVNULL)
        listening = read_line(self.process) or ""
        http = read_line(self.process) or ""
        if not listening.startswith("LISTENING ") or not http.startswith("HTTP "):
            self.stop()
            raise RuntimeError(f"dyx_gateway did not start: {listening!r} {http!r}\n{self.error_output()}")
        self.modbus_port = int(listening.rsplit(":", 1)[1])
        self.http_port = int(http.rsplit(":", 1)[1])
        self.url = f"http://127.0.0.1:{self.http_port}"

    def error_output(self):
        self.errors.flush()
        self.errors.seek(0)
        return self.errors.read()

    def stop(self):
        stop(self.process)
        self.errors.close()
        self.directory.cleanup()


def line_config(device, top="", line=""):
    """A configuration of one line on `device` with the status page on a free port; `top` adds
    top-level keys, `line` keys and tables of the [[line]]."""
    return f'http = "127.0.0.1:0"\n{top}[[line]]\ndevice = "{device}"\nparity = "none"\ntimeout = 100\n{line}'

