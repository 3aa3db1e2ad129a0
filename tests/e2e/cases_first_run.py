"""A user's first `vorna run`, with no settings of their own: it writes ~/.vorna/conf, commented,
with OUTPUT in the videos folder that the user's user-dirs.dirs names, and the recording lands
there. A later run leaves that file as it is.
"""

import os
import re
import urllib.parse

from files import TESTGL_SIZE, check, check_recording


HEADER = ("# Vorna's settings for you, read by every program that runs through 'vorna run'.\n"
          "# The README's section Configure lists every key and its values, and 'vorna config'\n"
          "# shows the settings in effect. A line that starts with # is a comment.\n"
          "#\n"
          "# Written by your first 'vorna run': each recording gets a file of its own in your\n"
          "# videos folder, named after its program and the time it started.\n")
NAMED = re.compile(r"^vorna-testgl-\d{4}-\d\d-\d\d-\d\d:\d\d:\d\d\.mivo$")


def case_first_run(case):
    """A videos folder with a blank in its name: the URL written for it is escaped, and the
    server makes the same folder of it again."""
    config = os.path.join(case.root, "config")
    os.makedirs(config)
    with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
        f.write('# This file is written by xdg-user-dirs-update\n'
                'XDG_DESKTOP_DIR="$HOME/Desktop"\nXDG_VIDEOS_DIR="$HOME/My Videos"\n')
    videos = os.path.join(case.home, "My Videos", "Vorna")
    conf = os.path.join(case.home, ".vorna", "conf")
    check(not os.path.exists(conf), "the case's HOME holds settings before the first run")
    env = {"XDG_CONFIG_HOME": config}

    p = case.start([case.program_path("vorna-testgl")], env=env)
    p.wait_ready()
    path, size, seconds = p.record()
    p.quit()
    with open(conf) as f:
        written = f.read()
    url = "file://" + urllib.parse.quote(videos, safe="/:") + "/"
    check(written == HEADER + "OUTPUT = %s\n" % url, "the first run wrote %r" % written)
    said = [m for lvl, m in p.vorna_lines() if lvl == "INFO" and "settings" in m]
    check(said == ["Vorna wrote its settings to %s: recordings go to %s/" % (conf, videos)],
          "the first run said %s" % said)
    check(not [m for lvl, m in p.vorna_lines() if lvl in ("PANIC", "ERROR")],
          "errors: %s" % p.vorna_lines())
    check(os.path.dirname(path) == videos and NAMED.match(os.path.basename(path)),
          "the recording went to %s, not into %s/ as vorna-testgl-DATE.mivo" % (path, videos))
    check_recording(path, size, seconds, picture_of=TESTGL_SIZE)

    # The second run finds the file and says nothing of it.
    before = os.stat(conf)
    p = case.start([case.program_path("vorna-testgl")], env=env)
    p.wait_ready()
    p.quit()
    after = os.stat(conf)
    kept = [(s.st_ino, s.st_mtime_ns, s.st_size) for s in (before, after)]
    check(kept[0] == kept[1], "the second run touched %s" % conf)
    check(not [m for _, m in p.vorna_lines() if "settings" in m and "wrote" in m],
          "the second run said %s" % p.vorna_lines())


CASES = {
    "first-run": case_first_run,
}
