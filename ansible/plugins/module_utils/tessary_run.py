# Running tessary on a managed host and reading what it reports.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import re

# Exit codes that are outcomes, not failures.
CHANGES_PENDING = 185
NOTHING_RESTORED = 186
# A command line tessary cannot use (such as an option this version does not know).
UNUSABLE_COMMAND_LINE = 7

# Progress lines (-V) that name a backup and a file put back.
BACKUP_LINE = re.compile(r"^Existing file '(.+)' is backed up as '(.+)'$", re.MULTILINE)
RESTORED_LINE = re.compile(r"^(?:Restored original file: (.+?)(?: \(from .+\))?|Removed the link (.+))$", re.MULTILINE)
RESTORED_COUNT = re.compile(r"^Restored (\d+) files?\.$", re.MULTILINE)


class TessaryFailed(Exception):
    """tessary ended with an exit code that is a failure."""

    def __init__(self, command, rc, message, warnings, stderr=""):
        super(TessaryFailed, self).__init__(message)
        self.command = command
        self.rc = rc
        self.message = message
        self.warnings = warnings
        self.stderr = stderr


def warnings_of(stderr):
    """The warnings tessary wrote (its lines that start with "Warning: ")."""
    return [line for line in stderr.splitlines() if line.startswith("Warning: ")]


def backups_of(stderr):
    """The backups a verbose run names that are there now (tessary names a backup also when the file
    it would back up is missing), in the order named."""
    found = []
    for _, backup in BACKUP_LINE.findall(stderr):
        if backup not in found and os.path.lexists(backup):
            found.append(backup)
    return found


def restored_of(stderr):
    """The files a verbose restore put back, and the count of its last line."""
    counted = RESTORED_COUNT.findall(stderr)
    return [put or removed for put, removed in RESTORED_LINE.findall(stderr)], int(counted[-1]) if counted else 0


def failure_message(stderr):
    """What tessary said about its failure: its last line that is not a warning or progress."""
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


def run(module, executable, operation, extra, accepted=(0,)):
    """Runs tessary; returns (rc, stdout, stderr), or raises TessaryFailed for an rc not accepted."""
    command = [executable] + operation + extra
    rc, out, err = module.run_command(command, environ_update={"LC_ALL": "C"})
    if rc not in accepted:
        message = failure_message(err) or "tessary ended with exit code %d" % rc
        raise TessaryFailed(command, rc, message, warnings_of(err), err)
    return rc, out, err


def json_report(module, executable, operation, extra, accepted=(0,)):
    """Runs tessary with --json; returns (rc, report, warnings)."""
    rc, out, err = run(module, executable, operation + ["--json"], extra, accepted)
    try:
        return rc, json.loads(out), warnings_of(err)
    except ValueError as error:
        raise TessaryFailed([executable] + operation, rc, "tessary's report is not JSON: %s" % error, warnings_of(err))


def report_warnings(module, warnings):
    """Shows tessary's warnings as the task's warnings."""
    for warning in warnings:
        module.warn(warning)


def fail(module, failure, **result):
    report_warnings(module, failure.warnings)
    module.fail_json(
        msg="%s (exit code %d)" % (failure.message, failure.rc),
        rc=failure.rc,
        cmd=" ".join(failure.command),
        tessary_warnings=failure.warnings,
        **result
    )
