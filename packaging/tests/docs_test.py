"""What the operator reads agrees with itself and with what is installed:
the README's try-out runs on a fresh machine, the installed README links only
to installed files, every page, example and unit uses one demo directory,
the settings are the same in the README, svr(7) and server.cfg."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from release_env import BUILD, SOURCE, files_under, run

DEMOS = "/srv/game/home/etmain/demos"
ARCHIVE = "/srv/demo-archive"


def read(*parts):
    with open(os.path.join(SOURCE, *parts)) as f:
        return f.read()


def section(markdown, title):
    """The text of a README section, up to the next heading of its level or above."""
    start = markdown.index("\n## %s\n" % title)
    end = re.compile(r"\n#{1,2} ").search(markdown, start + 1)
    return markdown[start:end.start() if end else len(markdown)]


def operator_files():
    """Every page, example, unit and script an operator gets or reads."""
    names = ["README.md", "tools/svrdemo/README.md", "docs/svrdemo.1", "docs/svr.7"]
    names += ["examples/" + n for n in sorted(os.listdir(os.path.join(SOURCE, "examples")))]
    return names


class Docs(unittest.TestCase):
    def test_trying_it_without_a_server(self):
        # The README's commands, as they stand, in a fresh folder with the build as build/.
        text = section(read("README.md"), "Trying it without a server")
        blocks = re.findall(r"(?m)((?:^    .*\n|^\n)+)", text)
        commands = "".join(line[4:] + "\n" for block in blocks for line in block.splitlines())
        self.assertIn("standin-host", commands)
        with tempfile.TemporaryDirectory() as fresh:
            os.symlink(os.path.abspath(BUILD), os.path.join(fresh, "build"))
            os.symlink(os.path.join(SOURCE, "standin-host"), os.path.join(fresh, "standin-host"))
            env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
            env["TMPDIR"] = fresh
            result = subprocess.run(["bash", "-euo", "pipefail", "-c", commands], cwd=fresh, env=env,
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 0, commands + result.stdout[-3000:] + result.stderr)
            self.assertNotIn("Failed to create", result.stdout)
            self.assertGreaterEqual(result.stdout.count(", complete\n"), 4, result.stdout[-3000:])

    def test_installed_readme_links_only_to_installed_files(self):
        with tempfile.TemporaryDirectory() as destdir:
            run("cmake", "--install", BUILD, "--prefix", "/usr", env=dict(os.environ, DESTDIR=destdir))
            installed = set(files_under(destdir))
            doc = os.path.join(destdir, "usr/share/doc/svr")
            with open(os.path.join(doc, "README.md")) as f:
                readme = f.read()
        links = re.findall(r"\]\(([^)]+)\)", readme)
        for link in links:
            target = link.split("#")[0]
            if not target or re.match(r"^[a-z]+:", target):
                continue
            path = os.path.normpath(os.path.join("usr/share/doc/svr", target))
            self.assertIn(path, installed, link)
        # The try-out needs the source tree, and the installed README says so:
        # the package has neither the stand-in host nor its README.
        tryout = section(readme, "Trying it without a server")
        self.assertIn("checkout of the source tree", tryout)
        self.assertIn("not installed by the package", tryout)
        self.assertNotIn("usr/lib/svr/standin-host", installed)
        self.assertIn("`standin-host/README.md` (in the source tree)", tryout)
        # The source tree's README has such links; they become mentions.
        self.assertIn("](tools/svrdemo/README.md)", read("README.md"))
        self.assertIn("`tools/svrdemo/README.md` (in the source tree)", readme)

    def test_one_demo_directory_everywhere(self):
        # The game server's demo directory, and the archive machine's archive.
        for name in operator_files():
            text = read(name).replace("\\-", "-")
            for path in re.findall(r"/srv/game[\w/.<>-]*demos", text):
                with self.subTest(file=name, path=path):
                    self.assertEqual(path, DEMOS)
            for path in re.findall(r"/srv/demo[\w-]*", text):
                with self.subTest(file=name, path=path):
                    self.assertEqual(path, ARCHIVE)

    def test_settings_agree(self):
        readme = section(read("README.md"), "Settings (console variables)")
        # An empty default is the word "empty" in the README and the page.
        in_readme = {name: default for name, default, _ in
                     re.findall(r"(?m)^\| `(svr_\w+)` \| (?:`([^`]*)`|(empty)) \|", readme)}
        page = read("docs/svr.7")
        in_page = {name: "" if default == "empty" else default for name, default in
                   re.findall(r"(?m)^\.BR (svr_\w+) \" \(default (.*)\)\"$", page)}
        config = dict(re.findall(r"(?m)^set (svr_\w+) \"?([^\"\n]*)\"?$", read("examples/server.cfg")))
        self.assertEqual(sorted(in_readme), sorted(in_page))
        self.assertEqual(sorted(in_readme), sorted(config))
        for name, default in in_readme.items():
            self.assertEqual(in_page[name].replace("\\-", "-"), default, name)
        # Plain recording, compressed afterwards by the archive job, as the README recommends.
        self.assertEqual(config["svr_compress"], "0")
        self.assertIn("svr_compress 0", section(read("README.md"), "Keeping a demo archive")
                      if "\n## Keeping a demo archive\n" in read("README.md") else read("README.md"))

    @unittest.skipUnless(shutil.which("groff"), "groff is not installed")
    def test_manual_pages_render_without_warnings(self):
        for page in ("docs/svr.7", "docs/svrdemo.1"):
            result = run("groff", "-man", "-ww", "-z", os.path.join(SOURCE, page), check=False)
            self.assertEqual((result.returncode, result.stderr), (0, ""), page)


if __name__ == "__main__":
    unittest.main()
