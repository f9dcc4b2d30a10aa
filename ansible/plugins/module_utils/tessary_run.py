# Running tessary on a managed host and reading what it reports.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import re
import shutil
import stat
import tempfile

# Exit codes that are outcomes, not failures.
CHANGES_PENDING = 185
NOTHING_RESTORED = 186
# A command line tessary cannot use (such as an option this version does not know).
UNUSABLE_COMMAND_LINE = 7

# Where the package has its program.
PACKAGED_PROGRAM = "usr/sbin/tessary"

# Progress lines (-V) of a restore that name a file put back.
RESTORED_LINE = re.compile(r"^(?:Restored original file: (.+?)(?: \(from .+\))?|Removed the link (.+))$", re.MULTILINE)
RESTORED_COUNT = re.compile(r"^Restored (\d+) files?\.$", re.MULTILINE)


class TessaryFailed(Exception):
    """tessary ended with an exit code that is a failure (or could not be run from a package)."""

    def __init__(self, command, rc, message, warnings, report=None):
        super(TessaryFailed, self).__init__(message)
        self.command = command
        self.rc = rc
        self.message = message
        self.warnings = warnings
        # What tessary printed with --json, when it printed a JSON object.
        self.report = report if report is not None else {}


def warnings_of(stderr):
    """The warnings tessary wrote (its lines that start with "Warning: ")."""
    return [line for line in stderr.splitlines() if line.startswith("Warning: ")]


def existing(paths):
    """The paths that are there now (a backup named by a run that was rolled back is not), in order."""
    found = []
    for path in paths:
        if path not in found and os.path.lexists(path):
            found.append(path)
    return found


def restored_of(stderr):
    """The files a verbose restore put back, and the count of its last line."""
    counted = RESTORED_COUNT.findall(stderr)
    return [put or removed for put, removed in RESTORED_LINE.findall(stderr)], int(counted[-1]) if counted else 0


def failure_message(stderr):
    """What tessary said about its failure on standard error: its last line that is not a warning or
    the exit line of a verbose run."""
    lines = [line.strip() for line in stderr.splitlines() if line.strip()]
    lines = [line for line in lines if not line.startswith(("Warning: ", "Tessary Exit Code"))]
    return lines[-1] if lines else ""


def arguments(params):
    """The command-line options for the module's parameters."""
    args = []
    for option, name in (("-b", "base_path"), ("-u", "uid_file"), ("-g", "gid_file"), ("-t", "tdb_file")):
        if params.get(name):
            args += [option, params[name]]
    if params.get("existing"):
        args.append("-e")
    if params.get("force"):
        args.append("-f")
    return args


def json_object(out):
    """The JSON object tessary printed on standard output; None when there is none."""
    try:
        report = json.loads(out)
    except ValueError:
        return None
    return report if isinstance(report, dict) else None


def run(module, executable, operation, extra, accepted=(0,), report=False):
    """Runs tessary; returns (rc, stdout, stderr, the JSON object of its standard output when report is
    set), or raises TessaryFailed for an rc not accepted, with tessary's own message: the "message" of
    its JSON object, else the last line of its standard error."""
    command = [executable] + operation + extra
    rc, out, err = module.run_command(command, environ_update={"LC_ALL": "C"})
    printed = json_object(out) if report else None
    warnings = warnings_of(err)
    if printed is not None and isinstance(printed.get("warnings"), list):
        warnings = [str(warning) for warning in printed["warnings"]]
    if rc not in accepted:
        message = printed.get("message") if printed is not None else None
        if not isinstance(message, str) or not message:
            message = failure_message(err) or "tessary ended with exit code %d" % rc
        raise TessaryFailed(command, rc, message, warnings, printed)
    if report and printed is None:
        raise TessaryFailed(command, rc, "tessary's report is not a JSON object: %s" % out[:200], warnings)
    return rc, out, err, printed, warnings


def json_report(module, executable, operation, extra, accepted=(0,)):
    """Runs tessary with --json; returns (rc, report, warnings)."""
    rc, _, _, report, warnings = run(module, executable, operation + ["--json"], extra, accepted, report=True)
    return rc, report, warnings


def trusted_directory(path):
    """Whether path and each directory above it is one that only root (or the module's user) can
    change: owned by it, and writable by no one else unless sticky (as /tmp is)."""
    path = os.path.realpath(path)
    while True:
        info = os.lstat(path)
        if not stat.S_ISDIR(info.st_mode) or info.st_uid not in (0, os.geteuid()):
            return False
        if info.st_mode & (stat.S_IWGRP | stat.S_IWOTH) and not info.st_mode & stat.S_ISVTX:
            return False
        if path == os.path.dirname(path):
            return True
        path = os.path.dirname(path)


class UnpackedPackage(object):
    """The package unpacked (dpkg-deb -x) into a directory of the module's user's own (mkdtemp: mode
    0700) in a temporary directory no one else can change, for running its program without installing
    it; removed again on leaving. A package that cannot be unpacked fails the task."""

    def __init__(self, module, package):
        self.module = module
        self.package = package
        self.directory = None

    def __enter__(self):
        parent = os.path.realpath(tempfile.gettempdir())
        if not trusted_directory(parent):
            self._refuse("the temporary directory %s can be changed by others than root: not unpacking the tessary "
                         "package there" % parent)
        self.directory = tempfile.mkdtemp(prefix="tessary-preview-", dir=parent)
        try:
            return self._unpack()
        except BaseException:
            self._remove()
            raise

    def _unpack(self):
        # Into a directory below: dpkg-deb gives the directory it unpacks into the mode of the
        # package's own top directory, and this one stays 0700.
        root = os.path.join(self.directory, "root")
        unpack = [self.module.get_bin_path("dpkg-deb", required=True), "-x", self.package, root]
        rc, out, err = self.module.run_command(unpack, environ_update={"LC_ALL": "C"})
        if rc != 0:
            self._refuse("cannot unpack the tessary package: %s" % (failure_message(err) or out.strip()))
        program = os.path.join(root, PACKAGED_PROGRAM)
        info = os.lstat(program) if os.path.lexists(program) else None
        if info is None or not stat.S_ISREG(info.st_mode) or info.st_uid != os.geteuid() or \
                info.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
            self._refuse("the package has no program /%s of its own" % PACKAGED_PROGRAM)
        return program

    def _refuse(self, message):
        self.module.fail_json(msg=message, changed=False, tessary_warnings=[])

    def _remove(self):
        if self.directory is not None:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None

    def __exit__(self, *failure):
        self._remove()
        return False


def install(module, package):
    """Installs the package (a .deb on the host) unless the host has it installed at its version
    already; returns what it installed ("tessary 4.4.3-464 amd64"), or None. A package that cannot be
    read or installed fails the task."""
    environment = {"LC_ALL": "C", "DEBIAN_FRONTEND": "noninteractive"}
    rc, out, err = module.run_command([module.get_bin_path("dpkg-deb", required=True), "--show", "--showformat",
                                       "${Package}\t${Version}\t${Architecture}", package],
                                      environ_update=environment)
    fields = out.split("\t")
    if rc != 0 or len(fields) != 3:
        module.fail_json(msg="cannot read the tessary package: %s" % (failure_message(err) or out.strip()),
                         changed=False, tessary_warnings=[])
    name, version, architecture = fields
    rc, out, _ = module.run_command([module.get_bin_path("dpkg-query", required=True), "--show", "--showformat",
                                     "${db:Status-Abbrev}\t${Version}", "%s:%s" % (name, architecture)],
                                    environ_update=environment)
    if rc == 0 and out == "ii \t" + version:
        return None
    # apt-get, not dpkg alone: a dependency the host lacks is installed with it. The package's own
    # configuration files are kept where they were changed.
    install_command = [module.get_bin_path("apt-get", required=True), "install", "--yes", "--quiet",
                       "--no-install-recommends", "-o", "Dpkg::Options::=--force-confdef", "-o",
                       "Dpkg::Options::=--force-confold", package]
    rc, out, err = module.run_command(install_command, environ_update=environment)
    if rc != 0:
        module.fail_json(msg="cannot install the tessary package: %s" % (failure_message(err) or out.strip()),
                         rc=rc, cmd=" ".join(install_command), changed=True, tessary_warnings=[])
    return " ".join(fields)


def add_installed(module, result):
    """What the task installed, a change of its own, added to its result (its one-line msg too)."""
    installed = getattr(module, "tessary_installed", None)
    if installed:
        result["installed"] = installed
        result["changed"] = True
        if "msg" in result:
            result["msg"] += "; installed " + installed


def report_warnings(module, warnings):
    """Shows tessary's warnings as the task's warnings."""
    for warning in warnings:
        module.warn(warning)


def fail(module, failure, **result):
    """Fails the task with tessary's exit code and message; what a configure run's report says of its
    changes and backups goes with them."""
    report_warnings(module, failure.warnings)
    add_installed(module, result)
    if "rolledBack" in failure.report:
        result["rolled_back"] = failure.report["rolledBack"]
    module.fail_json(
        msg=failure.message,
        rc=failure.rc,
        cmd=" ".join(failure.command),
        tessary_warnings=failure.warnings,
        **result
    )
