#!/usr/bin/python3
"""A player's road with the Windows launcher under wine, against the demo site.

The launcher (bound to the demo site's address and authority when it was
built) starts from a downloads folder with settings that name an install
folder in Cyrillic with "&", "(x86)" and blanks in it; then, through clicks on
its real window: "Установить патч" installs the demo client and moves the
launcher into it, "Проверить файлы" finds every file in order, "EN" switches
the client's language files, and "В ИГРУ" starts system\\l2.exe (a real
Windows program in place of the demo's script). The close button ends it
with 0, and the settings file holds what the road chose.

The window is read through the launcher's own widget record (the trace line
of launcher::widgets on standard output) and clicked with xdotool, on a
virtual display of its own when there is none. WINEPREFIX names the prefix.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

INSTALL_WIN = "C:\\Games (x86)\\Мои игры & Co\\VORN клиент"
DOWNLOADS_WIN = "C:\\users\\Public\\Загрузки"
LAUNCHER_NAME = "VORN Launcher.exe"
RECORD_MARK = " launcher::widgets: widget record: "
JOB_WAIT = 120
TITLE = "^VORN Launcher$"


class Failure(Exception):
    pass


def wine_path(windows_path):
    out = subprocess.run(["winepath", "-u", windows_path], check=True, capture_output=True, text=True)
    return Path(out.stdout.strip())


def appdata():
    out = subprocess.run(["wine", "cmd", "/c", "echo", "%APPDATA%"], check=True, capture_output=True, text=True)
    return wine_path(out.stdout.strip())


def files_of(root):
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in root.rglob("*") if p.is_file()}


class Launcher:
    def __init__(self, exe, log_path):
        env = dict(os.environ, SPDLOG_LEVEL="launcher=debug,launcher::widgets=trace", NO_COLOR="1")
        self.process = subprocess.Popen(["wine", str(exe)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        env=env, cwd=exe.parent)
        self.lines = []
        self.record = []
        self.log = open(log_path, "w", encoding="utf-8")
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        self.window = None

    def read(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            at = line.find(RECORD_MARK)
            if at >= 0:
                try:
                    self.record = json.loads(line[at + len(RECORD_MARK):])
                except ValueError:
                    pass
                continue
            self.lines.append(line)
            self.log.write(line + "\n")
            self.log.flush()

    def describe(self):
        return "\n".join(f"  {w['kind']} {w['label']!r}{'' if w['enabled'] else ' (disabled)'}" for w in self.record)

    def wait_until(self, what, done, timeout=JOB_WAIT):
        deadline = time.monotonic() + timeout
        while True:
            record = self.record
            if done(record):
                return record
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise Failure(f"waited in vain for {what}; the window shows:\n{self.describe()}\nlog:\n"
                              + "\n".join(self.lines[-30:]))
            time.sleep(0.05)

    def find_window(self):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", TITLE], capture_output=True,
                                   text=True).stdout.split()
            if found:
                self.window = found[0]
                return
            time.sleep(0.5)
        raise Failure("no window titled VORN Launcher within 60 s")

    def click_at(self, x, y):
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", self.window], capture_output=True,
                                  text=True).stdout
        facts = dict(line.split("=", 1) for line in geometry.split())
        subprocess.run(["xdotool", "windowraise", self.window], capture_output=True)
        subprocess.run(["xdotool", "mousemove", str(int(facts["X"]) + x), str(int(facts["Y"]) + y), "sleep", "0.2",
                        "mousedown", "1", "sleep", "0.1", "mouseup", "1", "sleep", "0.1",
                        # Away again, so that no hover outlasts the click.
                        "mousemove", str(int(facts["X"]) + 450), str(int(facts["Y"]) + 2)], check=True)

    def click(self, label):
        record = self.wait_until(f"{label!r} to click",
                                 lambda r: any(w["label"] == label and w["enabled"] for w in r if is_clickable(w)))
        widget = next(w for w in record if w["label"] == label and is_clickable(w))
        # A button takes no press in its first double-click time on screen.
        time.sleep(0.4)
        self.click_at(round(widget["x"] + widget["w"] / 2), round(widget["y"] + widget["h"] / 2))

    def wait_idle(self, notice, button):
        self.wait_until(f"{notice!r} with {button!r}",
                        lambda r: not has(r, "Отмена") and notice_of(r) == notice and has(r, button))


def is_clickable(widget):
    return widget["kind"] in ("Button", "Toggle", "Link")


def has(record, label):
    return any(w["label"] == label and is_clickable(w) for w in record)


def notice_of(record):
    for i, w in enumerate(record[:-1]):
        if w["label"] == "notice line":
            text = record[i + 1]
            if text["kind"] == "Label" and text["y"] >= w["y"] and text["y"] + text["h"] <= w["y"] + w["h"] + 1:
                return text["label"]
            return None
    return None


def check(condition, what):
    if not condition:
        raise Failure(what)


def road(options, output):
    install = wine_path(INSTALL_WIN)
    downloads = wine_path(DOWNLOADS_WIN)
    settings_dir = appdata() / "VORN" / "config"
    for folder in (install.parent.parent, downloads, settings_dir.parent):
        shutil.rmtree(folder, ignore_errors=True)
    settings_dir.mkdir(parents=True)
    (settings_dir / "launcher.json").write_text(json.dumps(
        {"install_dir": INSTALL_WIN, "game_exe": None, "language": "ru"}, ensure_ascii=False, indent=2),
        encoding="utf-8")
    downloads.mkdir(parents=True)
    shutil.copyfile(options.launcher, downloads / LAUNCHER_NAME)

    site_output = output / "site.log"
    (options.state_dir / "site.json").unlink(missing_ok=True)
    site = subprocess.Popen([str(options.demo_site), "--state-dir", str(options.state_dir), "--port",
                             str(options.port)], stdout=open(site_output, "w"), stderr=subprocess.STDOUT)
    launcher = None
    try:
        deadline = time.monotonic() + 120
        while not (options.state_dir / "site.json").exists():
            if site.poll() is not None or time.monotonic() > deadline:
                raise Failure("the demo site did not come up:\n" + site_output.read_text())
            time.sleep(0.05)

        launcher = Launcher(downloads / LAUNCHER_NAME, output / "launcher.log")
        launcher.find_window()
        launcher.wait_until("the install button", lambda r: has(r, "Установить патч"))
        print("the launcher shows \"Установить патч\" for", INSTALL_WIN)

        launcher.click("Установить патч")
        launcher.wait_idle("Установка завершена. Лаунчер перемещен в папку игры.", "В ИГРУ")
        client = files_of(options.state_dir / "site" / "client")
        installed = files_of(install)
        missing = [name for name, content in client.items() if installed.get(name) != content]
        check(not missing, f"installed differently: {missing}")
        check((install / LAUNCHER_NAME).is_file() and not (downloads / LAUNCHER_NAME).exists(),
              "the launcher did not move into the game folder")
        print("installed the demo client; the launcher moved into it")

        launcher.click("Проверить файлы")
        launcher.wait_idle("Готово к игре! Все файлы проверены и актуальны.", "В ИГРУ")
        print("verified")

        launcher.click("EN")
        launcher.wait_idle("Язык игры: English. Он вступит в силу при следующем запуске игры.", "В ИГРУ")
        system = install / "system"
        for name in ("Localization.ini", "L2GameDataName.dat"):
            check((system / name).read_bytes() == (system / "lang" / "en" / name).read_bytes(),
                  f"{name} is not the English one")
        print("switched the language to English")

        # The demo's game is a script; Windows starts a real program.
        shutil.copyfile(options.game, system / "l2.exe")
        launcher.click("В ИГРУ")
        deadline = time.monotonic() + JOB_WAIT
        while not (system / "started").exists():
            if launcher.process.poll() is not None or time.monotonic() > deadline:
                raise Failure("the game did not start; the window shows:\n" + launcher.describe() + "\nlog:\n"
                              + "\n".join(launcher.lines[-30:]))
            time.sleep(0.1)
        started = (system / "started").read_text(encoding="utf-8").split("\n", 1)
        check(started == ["0", INSTALL_WIN + "\\system\\l2.exe"], f"the game started as {started}")
        launcher.wait_until("the notice cleared", lambda r: not has(r, "Отмена") and notice_of(r) is None)
        print("started system\\l2.exe with no arguments")

        # The close button sits at the right end of the title bar.
        launcher.click_at(868, 19)
        try:
            code = launcher.process.wait(30)
        except subprocess.TimeoutExpired:
            raise Failure("the close button did not end the launcher within 30 s")
        check(code == 0, f"the launcher ended with {code}")
        settings = json.loads((settings_dir / "launcher.json").read_text(encoding="utf-8"))
        check(settings == {"install_dir": INSTALL_WIN, "game_exe": INSTALL_WIN + "\\system\\l2.exe",
                           "language": "en"}, f"the settings hold {settings}")
        print("closed with 0; the settings hold the road's choices")
    finally:
        if launcher is not None and launcher.process.poll() is None:
            launcher.process.kill()
            launcher.process.wait()
        site.terminate()
        try:
            site.wait(10)
        except subprocess.TimeoutExpired:
            site.kill()
            site.wait()
        shutil.rmtree(install.parent.parent, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--launcher", type=Path, required=True)
    parser.add_argument("--game", type=Path, required=True, help="a Windows program that stands in for l2.exe")
    parser.add_argument("--demo-site", type=Path, required=True)
    parser.add_argument("--state-dir", type=Path, required=True)
    parser.add_argument("--port", type=int, required=True)
    options = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", sys.executable, *sys.argv])
    output = options.state_dir.parent / "players-road-output"
    shutil.rmtree(output, ignore_errors=True)
    output.mkdir(parents=True)
    try:
        road(options, output)
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
