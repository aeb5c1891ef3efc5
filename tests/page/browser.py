"""Headless Chromium driven over the DevTools protocol on a pipe: no network
port, nothing fetched. One browser per `with`, in a fresh profile folder
that is removed afterwards."""
import json
import os
import shutil
import subprocess
import tempfile
import time

CANDIDATES = ("chromium", "chromium-browser", "google-chrome")


def find_browser(candidates=CANDIDATES):
    for name in candidates:
        path = shutil.which(name)
        if path:
            return path
    return None


def stop(proc, close):
    """Asks a browser to close and waits for it; kills it if it will not."""
    try:
        close()
    except Exception:
        pass
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Waits:
    """What a page of any engine does with its eval()."""

    def wait_for(self, expr, timeout=None):
        """Until the expression is true in the page, polling."""
        deadline = time.monotonic() + (timeout or self.b.timeout)
        while time.monotonic() < deadline:
            if self.eval(expr):
                return
            time.sleep(0.05)
        raise TimeoutError("page: %s not true in time" % expr)


class Browser:
    engine = "chromium"

    def __init__(self, timeout=60, touch=False):
        self.timeout = timeout
        self.events = []
        self._id = 0
        self._buf = b""

    def __enter__(self):
        exe = find_browser()
        if not exe:
            raise RuntimeError("no chromium on PATH")
        self.profile = tempfile.mkdtemp(prefix="quorvel-page-")
        # The browser reads commands on fd 3 and answers on fd 4. Its ends
        # are put above 4 first, so that setting up 3 and 4 in the child
        # cannot close one of them.
        import fcntl
        to_r, self._to_w = os.pipe()
        self._from_r, from_w = os.pipe()
        hi = []
        for fd in (to_r, from_w):
            hi.append(fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10))
            os.close(fd)
        to_r, from_w = hi
        args = [exe, "--headless", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-extensions", "--disable-default-apps", "--mute-audio",
                "--user-data-dir=" + self.profile, "--remote-debugging-pipe", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # Chromium refuses to run as root with its sandbox

        def fds():
            os.dup2(to_r, 3)
            os.dup2(from_w, 4)

        # Its caches and settings in the profile folder too, not in the user's home.
        env = dict(os.environ, HOME=self.profile, XDG_CONFIG_HOME=os.path.join(self.profile, "config"),
                   XDG_CACHE_HOME=os.path.join(self.profile, "cache"))
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, pass_fds=(3, 4),
                                     preexec_fn=fds)
        os.close(to_r)
        os.close(from_w)
        return self

    def __exit__(self, *exc):
        stop(self.proc, lambda: self.call("Browser.close"))
        os.close(self._to_w)
        os.close(self._from_r)
        shutil.rmtree(self.profile, ignore_errors=True)

    def _read(self, deadline):
        import select
        while b"\0" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("the browser did not answer in %d s" % self.timeout)
            r, _, _ = select.select([self._from_r], [], [], left)
            if r:
                chunk = os.read(self._from_r, 1 << 20)
                if not chunk:
                    raise RuntimeError("the browser ended")
                self._buf += chunk
        msg, self._buf = self._buf.split(b"\0", 1)
        return json.loads(msg)

    def call(self, method, session=None, timeout=None, **params):
        self._id += 1
        msg = {"id": self._id, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        data = json.dumps(msg).encode() + b"\0"
        while data:
            data = data[os.write(self._to_w, data):]
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            m = self._read(deadline)
            if m.get("id") == self._id:
                if "error" in m:
                    raise RuntimeError("%s: %s" % (method, m["error"]))
                return m.get("result", {})
            self.events.append(m)

    def wait_event(self, method, timeout=None):
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            for i, e in enumerate(self.events):
                if e.get("method") == method:
                    return self.events.pop(i)
            self.events.append(self._read(deadline))


class Page(Waits):
    """One tab, attached."""

    def __init__(self, browser):
        self.b = browser
        target = browser.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = browser.call("Target.attachToTarget", targetId=target,
                                    flatten=True)["sessionId"]

    def call(self, method, timeout=None, **params):
        return self.b.call(method, session=self.session, timeout=timeout, **params)

    def eval(self, expr, timeout=None):
        r = self.call("Runtime.evaluate", timeout=timeout, expression=expr, awaitPromise=True,
                      returnByValue=True)
        if "exceptionDetails" in r:
            raise RuntimeError("%s: %s" % (expr[:80], r["exceptionDetails"]))
        return r["result"].get("value")

    def requests(self):
        """The URLs of every request the page made, from the events seen."""
        return [e["params"]["request"]["url"] for e in self.b.events
                if e.get("method") == "Network.requestWillBeSent"
                and e.get("sessionId") == self.session]

    # What an owner does, in the browser's own input: the same calls for
    # every engine's Page.
    def navigate(self, url):
        self.call("Page.navigate", url=url)

    def viewport(self, width, height):
        self.call("Emulation.setDeviceMetricsOverride", width=width, height=height,
                  deviceScaleFactor=1, mobile=False)

    def choose_files(self, selector, paths):
        doc = self.call("DOM.getDocument")["root"]["nodeId"]
        node = self.call("DOM.querySelector", nodeId=doc, selector=selector)["nodeId"]
        self.call("DOM.setFileInputFiles", nodeId=node, files=paths)

    def drop_files(self, x, y, paths):
        data = {"items": [], "files": paths, "dragOperationsMask": 1}
        for kind in ("dragEnter", "dragOver", "drop"):
            self.call("Input.dispatchDragEvent", type=kind, x=x, y=y, data=data)

    def download_to(self, folder):
        self.b.call("Browser.setDownloadBehavior", behavior="allow", downloadPath=folder)

    def wheel(self, x, y, dy):
        self.call("Input.dispatchMouseEvent", type="mouseWheel", x=x, y=y, deltaX=0, deltaY=dy)

    def drag(self, x0, y0, x1, y1):
        self.call("Input.dispatchMouseEvent", type="mousePressed", x=x0, y=y0, button="left",
                  clickCount=1)
        self.call("Input.dispatchMouseEvent", type="mouseMoved", x=x1, y=y1, button="left")
        self.call("Input.dispatchMouseEvent", type="mouseReleased", x=x1, y=y1, button="left",
                  clickCount=1)

    def phone(self, width, height):
        """A phone's screen and touch, from the next page loaded on."""
        self.call("Emulation.setDeviceMetricsOverride", width=width, height=height,
                  deviceScaleFactor=2, mobile=True)
        self.call("Emulation.setTouchEmulationEnabled", enabled=True, maxTouchPoints=5)

    def click(self, x, y):
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)

    def touch(self, strokes):
        """Fingers on the screen: each stroke the points one finger goes
        through, all of the same length; the first point puts them down, the
        last lifts them."""
        def points(k):
            return [{"x": st[k][0], "y": st[k][1], "id": i} for i, st in enumerate(strokes)]
        self.call("Input.dispatchTouchEvent", type="touchStart", touchPoints=points(0))
        for k in range(1, len(strokes[0])):
            self.call("Input.dispatchTouchEvent", type="touchMove", touchPoints=points(k))
        self.call("Input.dispatchTouchEvent", type="touchEnd", touchPoints=[])
