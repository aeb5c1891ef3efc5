"""Headless Firefox driven over WebDriver BiDi: a WebSocket of our own to
the browser on the loopback address, no driver program between. One
browser per `with`, in a fresh profile folder removed afterwards; its Page
offers what browser.Page offers the page suite."""
import base64
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time

from browser import Waits, find_browser, stop

CANDIDATES = ("firefox-esr", "firefox")

# Nothing of its own from the network, no first-run pages; a touch screen
# (a coarse pointer without hover) when asked for.
PREFS = {
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "app.normandy.enabled": False,
    "app.update.disabledForTesting": True,
    "browser.safebrowsing.update.enabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "services.settings.server": "data:,",
    "messaging-system.rsexperimentloader.enabled": False,
    "browser.download.dir": "",
    "browser.download.folderList": 2,
    "browser.download.useDownloadDir": True,
    "browser.download.always_ask_before_handling_new_types": False,
}
TOUCH_PREFS = {"ui.primaryPointerCapabilities": 1, "ui.allPointerCapabilities": 1,
               "dom.w3c_touch_events.enabled": 1}


def find_firefox():
    return find_browser(CANDIDATES)


class WebSocket:
    """The client side of RFC 6455, text frames only, as much as BiDi needs."""

    def __init__(self, host, port, path):
        self.sock = socket.create_connection((host, port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n" % (path, host, port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("the browser closed the WebSocket")
            head += chunk
        head, self.buf = head.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError("no WebSocket: %r" % head[:80])

    def send(self, text):
        data = text.encode()
        n = len(data)
        header = bytes([0x81])
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _exactly(self, n, deadline):
        while len(self.buf) < n:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise RuntimeError("the browser ended")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self, deadline):
        message = b""
        while True:
            b0, b1 = self._exactly(2, deadline)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._exactly(2, deadline))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._exactly(8, deadline))[0]
            payload = self._exactly(n, deadline)
            op = b0 & 0x0F
            if op == 8:
                raise RuntimeError("the browser closed the WebSocket")
            if op == 9:  # ping
                continue
            message += payload
            if b0 & 0x80:
                return message.decode()


def value(v):
    """A BiDi remote value as Python's."""
    t = v.get("type")
    if t in ("undefined", "null"):
        return None
    if t in ("string", "boolean"):
        return v["value"]
    if t == "number":
        x = v["value"]
        return {"NaN": float("nan"), "Infinity": float("inf"), "-Infinity": float("-inf"),
                "-0": 0.0}.get(x, x) if isinstance(x, str) else x
    if t == "array":
        return [value(x) for x in v.get("value", [])]
    if t == "object":
        return {k if isinstance(k, str) else value(k): value(x) for k, x in v.get("value", [])}
    return v


class Firefox:
    engine = "firefox"

    def __init__(self, timeout=60, touch=False):
        self.timeout = timeout
        self.touch_screen = touch
        self.events = []
        self._id = 0

    def __enter__(self):
        exe = find_firefox()
        if not exe:
            raise RuntimeError("no firefox-esr on PATH")
        self.profile = tempfile.mkdtemp(prefix="quorvel-page-ff-")
        prefs = dict(PREFS, **(TOUCH_PREFS if self.touch_screen else {}))
        prefs["browser.download.dir"] = os.path.join(self.profile, "downloads")
        with open(os.path.join(self.profile, "user.js"), "w") as f:
            for k, v in prefs.items():
                f.write("user_pref(%s, %s);\n" % (json.dumps(k), json.dumps(v)))
        env = dict(os.environ, HOME=self.profile, MOZ_CRASHREPORTER_DISABLE="1",
                   XDG_CONFIG_HOME=os.path.join(self.profile, "config"),
                   XDG_CACHE_HOME=os.path.join(self.profile, "cache"))
        self.proc = subprocess.Popen([exe, "--headless", "--no-remote", "--profile", self.profile,
                                      "--remote-debugging-port", "0", "about:blank"],
                                     env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        port = None
        deadline = time.monotonic() + self.timeout
        while port is None:
            line = self.proc.stderr.readline().decode("utf-8", "replace")
            if not line and self.proc.poll() is not None:
                raise RuntimeError("firefox ended before it listened")
            m = re.search(r"WebDriver BiDi listening on ws://127\.0\.0\.1:(\d+)", line)
            if m:
                port = int(m.group(1))
            if time.monotonic() > deadline:
                raise TimeoutError("firefox did not listen in %d s" % self.timeout)
        # what it writes from now on is not read: let it go nowhere
        self._drain = subprocess.Popen(["cat"], stdin=self.proc.stderr, stdout=subprocess.DEVNULL)
        self.ws = WebSocket("127.0.0.1", port, "/session")
        self.call("session.new", capabilities={"alwaysMatch": {"acceptInsecureCerts": False}})
        self.call("session.subscribe", events=["network.beforeRequestSent"])
        return self

    def __exit__(self, *exc):
        stop(self.proc, lambda: self.call("browser.close", timeout=10))
        self._drain.wait()
        shutil.rmtree(self.profile, ignore_errors=True)

    def call(self, method, timeout=None, **params):
        self._id += 1
        self.ws.send(json.dumps({"id": self._id, "method": method, "params": params}))
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            m = json.loads(self.ws.recv(deadline))
            if m.get("id") == self._id:
                if m.get("type") == "error":
                    raise RuntimeError("%s: %s: %s" % (method, m.get("error"), m.get("message")))
                return m.get("result", {})
            self.events.append(m)


class Page(Waits):
    """The browser's first tab."""

    def __init__(self, browser):
        self.b = browser
        self.context = browser.call("browsingContext.getTree")["contexts"][0]["context"]

    def eval(self, expr, timeout=None):
        r = self.b.call("script.evaluate", timeout=timeout, expression=expr,
                        target={"context": self.context}, awaitPromise=True)
        if r.get("type") == "exception":
            raise RuntimeError("%s: %s" % (expr[:80], r["exceptionDetails"].get("text")))
        return value(r["result"])

    def navigate(self, url):
        self.b.call("browsingContext.navigate", context=self.context, url=url, wait="complete")

    def viewport(self, width, height):
        self.b.call("browsingContext.setViewport", context=self.context,
                    viewport={"width": width, "height": height}, devicePixelRatio=1)

    def phone(self, width, height):
        """A phone's screen; its touch comes with a browser made with touch=True."""
        self.b.call("browsingContext.setViewport", context=self.context,
                    viewport={"width": width, "height": height}, devicePixelRatio=2)

    def choose_files(self, selector, paths):
        r = self.b.call("script.evaluate", expression="document.querySelector(%s)" % json.dumps(selector),
                        target={"context": self.context}, awaitPromise=False, resultOwnership="root")
        self.b.call("input.setFiles", context=self.context,
                    element={"sharedId": r["result"]["sharedId"]}, files=paths)

    def _act(self, sources):
        self.b.call("input.performActions", context=self.context, actions=sources)
        self.b.call("input.releaseActions", context=self.context)

    def click(self, x, y):
        self._act([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                    "actions": [{"type": "pointerMove", "x": round(x), "y": round(y)},
                                {"type": "pointerDown", "button": 0},
                                {"type": "pointerUp", "button": 0}]}])

    def wheel(self, x, y, dy):
        self._act([{"type": "wheel", "id": "wheel", "actions": [
            {"type": "scroll", "x": round(x), "y": round(y), "deltaX": 0, "deltaY": round(dy)}]}])

    def drag(self, x0, y0, x1, y1):
        self._act([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                    "actions": [{"type": "pointerMove", "x": round(x0), "y": round(y0)},
                                {"type": "pointerDown", "button": 0},
                                {"type": "pointerMove", "x": round(x1), "y": round(y1), "duration": 100},
                                {"type": "pointerUp", "button": 0}]}])

    def touch(self, strokes):
        sources = []
        for i, st in enumerate(strokes):
            acts = [{"type": "pointerMove", "x": round(st[0][0]), "y": round(st[0][1])},
                    {"type": "pointerDown", "button": 0}]
            acts += [{"type": "pointerMove", "x": round(x), "y": round(y), "duration": 30}
                     for x, y in st[1:]]
            acts.append({"type": "pointerUp", "button": 0})
            sources.append({"type": "pointer", "id": "finger%d" % i,
                            "parameters": {"pointerType": "touch"}, "actions": acts})
        self._act(sources)

    def requests(self):
        return [e["params"]["request"]["url"] for e in self.b.events
                if e.get("method") == "network.beforeRequestSent"
                and e["params"].get("context") == self.context]

    # what only an owner's own hands can do here: no file dropped from the
    # desktop, no download folder asked of the browser
    drop_files = None
    download_to = None
