#!/usr/bin/env python3
"""The menu entry that scripts/install-user.sh puts in place: valid for the
desktop's menus, starting the installed program wherever it was installed,
and gone again after --uninstall."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ENTRY = os.path.join(ROOT, "scripts", "desktop-entry.py")
INTEGRATION = os.path.join(ROOT, "scripts", "desktop-integration.sh")
INSTALL = os.path.join(ROOT, "scripts", "install-user.sh")


def exec_argv(value):
    """Reads an Exec= value back as the Desktop Entry Specification says:
    string escapes first, then quoting, then %% for a percent sign."""
    unescaped, i = "", 0
    escapes = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
    while i < len(value):
        c = value[i]
        if c == "\\" and i + 1 < len(value):
            unescaped += escapes.get(value[i + 1], "\\" + value[i + 1])
            i += 2
            continue
        unescaped += c
        i += 1
    args, cur, quoted, i, started = [], "", False, 0, False
    while i < len(unescaped):
        c = unescaped[i]
        if quoted:
            if c == "\\" and i + 1 < len(unescaped) and unescaped[i + 1] in '"`$\\':
                cur += unescaped[i + 1]
                i += 2
                continue
            if c == '"':
                quoted = False
            else:
                cur += c
        elif c == '"':
            quoted, started = True, True
        elif c == " ":
            if started:
                args.append(cur)
            cur, started = "", False
        else:
            cur += c
            started = True
        i += 1
    if started:
        args.append(cur)
    return [a.replace("%%", "%") for a in args]


def read_entry(path):
    fields = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                key, value = line.rstrip("\n").split("=", 1)
                fields[key] = value
    return fields


class DesktopEntry(unittest.TestCase):
    def test_is_valid_and_starts_the_installed_program_for_any_folder(self):
        folders = [
            "/home/ann/.local/opt/Kestrow",
            "/home/ann/My Apps/Kestrow",
            "/tmp/100% done/it's $HOME/a\\b/\"quoted\"/`tick`/Kestrow",
            "/opt/ünï/Kestrow(2)",
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for folder in folders:
                with self.subTest(folder=folder):
                    out = os.path.join(tmp, "kestrow.desktop")
                    program = folder + "/bin/kestrow"
                    subprocess.run([sys.executable, ENTRY, program, out], check=True)
                    check = subprocess.run(["desktop-file-validate", out], capture_output=True, text=True)
                    self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                    self.assertNotRegex(check.stdout + check.stderr, r"(error|warning):")
                    fields = read_entry(out)
                    self.assertEqual(exec_argv(fields["Exec"]), [program])
                    for key in ("Name", "GenericName", "Comment", "Icon", "Categories", "StartupWMClass"):
                        self.assertTrue(fields.get(key), key)
                    self.assertIn("TerminalEmulator", fields["Categories"].split(";"))

    def test_a_path_with_a_line_break_is_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "kestrow.desktop")
            r = subprocess.run([sys.executable, ENTRY, "/tmp/a\nb/bin/kestrow", out], capture_output=True, text=True)
            self.assertNotEqual(r.returncode, 0)
            self.assertFalse(os.path.exists(out))


class InstallAndUninstall(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.home = os.path.join(self.tmp, "home")
        self.data = os.path.join(self.tmp, "data")
        self.prefix = os.path.join(self.home, ".local", "opt", "Kestrow")
        for d in ("bin", "lib", "libexec/kestrow", "share/icons/hicolor/scalable/apps"):
            os.makedirs(os.path.join(self.prefix, d))
        for f, mode in (("bin/kestrow", 0o755), ("libexec/kestrow/gossway", 0o755), ("Info.json", 0o644)):
            with open(os.path.join(self.prefix, f), "w") as fh:
                fh.write("x")
            os.chmod(os.path.join(self.prefix, f), mode)
        shutil.copy(os.path.join(ROOT, "src", "settings", "icons", "kestrow.svg"),
                    os.path.join(self.prefix, "share/icons/hicolor/scalable/apps/kestrow.svg"))
        self.env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=self.data)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def run_script(self, *args):
        return subprocess.run(["bash", *args], env=self.env, capture_output=True, text=True)

    def test_the_menu_entry_and_icon_are_installed_and_removed_with_the_links(self):
        r = self.run_script(INTEGRATION, "install", self.prefix)
        self.assertEqual(r.returncode, 0, r.stderr)
        entry = os.path.join(self.data, "applications", "kestrow.desktop")
        icon = os.path.join(self.data, "icons", "hicolor", "scalable", "apps", "kestrow.svg")
        self.assertEqual(exec_argv(read_entry(entry)["Exec"]), [self.prefix + "/bin/kestrow"])
        self.assertTrue(os.path.isfile(icon) and not os.path.islink(icon))
        bindir = os.path.join(self.home, ".local", "bin")
        os.makedirs(bindir)
        os.symlink(self.prefix + "/bin/kestrow", os.path.join(bindir, "kestrow"))
        os.symlink(self.prefix + "/libexec/kestrow/gossway", os.path.join(bindir, "gossway"))
        os.symlink("/usr/bin/true", os.path.join(bindir, "gossway-relay"))  # not ours

        r = self.run_script(INSTALL, "--uninstall", self.prefix)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(entry))
        self.assertFalse(os.path.exists(icon))
        self.assertFalse(os.path.lexists(os.path.join(bindir, "kestrow")))
        self.assertFalse(os.path.lexists(os.path.join(bindir, "gossway")))
        self.assertTrue(os.path.lexists(os.path.join(bindir, "gossway-relay")))
        self.assertFalse(os.path.exists(self.prefix))

    def test_a_folder_shared_with_other_programs_is_not_removed(self):
        with open(os.path.join(self.prefix, "bin", "other-tool"), "w") as fh:
            fh.write("x")
        r = self.run_script(INSTALL, "--uninstall", self.prefix)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.prefix, "bin", "other-tool")))
        self.assertIn("left as it is", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
