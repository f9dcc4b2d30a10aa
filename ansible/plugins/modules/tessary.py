#!/usr/bin/python
# Copyright 2026 tessary maintainers
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: tessary
short_description: Configure a Samba file server for the Quorix directory agent with tessary
description:
  - Runs C(tessary) on the managed host, idempotently.
  - With I(state=configured) it first runs C(tessary --check --json) and runs C(tessary -c --json) only
    when something is pending, so a second run on an unchanged host reports no change and leaves the
    machine password alone.
  - With I(state=checked) it only runs the preview and reports what a configure run would change in
    C(pending) and C(changes); it changes nothing, so it never reports C(changed).
  - With I(state=restored) it runs C(tessary -r), which puts back what a configure run changed; in
    check mode it runs C(tessary --check -r), the preview of that restore.
  - With I(package), a tessary package on the controller, it first installs that package, unless the host
    has that version installed already, so that one task installs and configures a host. In check mode
    the package is not installed; its program previews the host, as with I(preview_package).
  - In check mode with I(preview_package) (or I(package)), the previews run the program of that package
    instead of I(executable), without installing it, so that a host without tessary, or with another
    version, is previewed as the package would configure it. In check mode without either, a host where
    I(executable) is missing is reported (C(msg)), not failed.
author:
  - tessary maintainers (@tessary-maintainers)
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.flow
attributes:
  action:
    support: full
    details:
      - The action plugin brings I(package) (in check mode I(preview_package), when given) from the
        controller to the host.
  async:
    support: none
  bypass_host_loop:
    support: none
  check_mode:
    support: full
    details:
      - Only the previews run (C(tessary --check), C(tessary --check -r)); C(changed) says whether the real
        run would change anything. The host is left as it was; I(package) is not installed.
  diff_mode:
    support: partial
    details:
      - The preview's diffs of the text files a configure run would change (I(state=configured) and
        I(state=checked)); a restore shows no diff.
  platform:
    support: full
    platforms: debian
requirements:
  - tessary installed on the managed host (the C(tessary) package of this repository), or I(package), or in
    check mode I(preview_package); C(dpkg-deb) on the host for either, and C(apt-get) to install
  - a running, joined Quorix agent on the managed host
options:
  state:
    description:
      - C(configured) configures the host when the preview finds anything pending.
      - C(checked) runs the preview only.
      - C(restored) puts tessary's backups back.
    type: str
    choices: [configured, checked, restored]
    default: configured
  base_path:
    description: The Samba base path (C(-b)); by default the agent's setting or C(/opt/zenthra/samba).
    type: path
  uid_file:
    description: Where the user export file goes (C(-u)).
    type: path
  gid_file:
    description: Where the group export file goes (C(-g)).
    type: path
  tdb_file:
    description: Where the copy of winbind's idmap database goes (C(-t)).
    type: path
  existing:
    description: Leave the existing C(smb.conf) as it is and write the merged one beside it (C(-e)).
    type: bool
    default: false
  force:
    description: Go on despite conflicting Samba installations or an unexpected Samba version (C(-f)).
    type: bool
    default: false
  executable:
    description: The tessary program on the managed host.
    type: path
    default: /usr/sbin/tessary
  package:
    description:
      - A tessary package (.deb) on the controller to install on the host before tessary runs, unless the
        host has this version of it installed already (C(dpkg-query)); C(apt-get install) installs it, with
        any package it depends on that is missing. I(executable) then runs.
      - In check mode it is not installed; its program previews the host, as I(preview_package) says.
      - The package goes to Ansible's temporary directory of the task on the host, which is removed again.
    type: path
  preview_package:
    description:
      - A tessary package (.deb) on the controller whose program previews the host in check mode, in place
        of I(executable), with nothing installed.
      - The package goes to Ansible's temporary directory of the task on the host; the module unpacks it
        (C(dpkg-deb -x)) into a directory it makes for itself (mode 0700, in the system's temporary
        directory, which must be one that only root can change, such as C(/tmp)), runs its
        C(/usr/sbin/tessary) from there and removes both again, whatever the outcome.
      - Not used outside check mode, where I(executable) runs; to install the package as well, give it as
        I(package) (the role C(tessary.fileserver.tessary) does). In check mode it takes the place of
        I(package).
    type: path
notes:
  - Runs as root (use C(become)).
  - Needs no facts (C(gather_facts=false) is enough).
  - A failure of tessary fails the task with tessary's exit code in C(rc) and its own message in C(msg);
    a failed configure run's result says what it left changed (C(changed_paths)), the backups that are
    there (C(backups)) and how many changes it put back (C(rolled_back)).
  - Exit code 183 (PAM files left with pam_winbind) fails the task, after the rest of the configure run.
  - A tessary that cannot preview a restore (it refuses C(--check -r)) makes the check mode of
    I(state=restored) report no change, with a warning that says so.
seealso:
  - module: tessary.fileserver.tessary_info
"""

EXAMPLES = r"""
- name: Configure the file server (only where something is pending)
  tessary.fileserver.tessary:
    state: configured
  become: true

- name: Preview what would change, with diffs
  tessary.fileserver.tessary:
    state: checked
  diff: true
  become: true
  register: preview

- name: Show the files a configure run would change
  ansible.builtin.debug:
    var: preview.changed_paths
  when: preview.pending

- name: Export the old ID mappings to a place of our choosing and keep the existing smb.conf
  tessary.fileserver.tessary:
    uid_file: /var/quorix/samba/passwd
    gid_file: /var/quorix/samba/group
    existing: true
  become: true

- name: Install the package built from this repository (where that version is not installed) and configure
  tessary.fileserver.tessary:
    package: tessary_4.4.3-464_amd64.deb
  become: true

- name: Undo the configure run
  tessary.fileserver.tessary:
    state: restored
  become: true
"""

RETURN = r"""
rc:
  description:
    - tessary's exit code of its last run. Besides 0, C(185) for a preview that found changes pending
      and C(186) for a restore that found nothing to restore; any other code fails the task (13 agent
      unreachable, 160 password synchronisation failed, ...).
  returned: always, but when I(preview_package) or I(package) could not be unpacked or read
  type: int
  sample: 185
msg:
  description:
    - On failure, tessary's own message, as it printed it (the C(message) of its JSON result, else the
      last line it wrote on standard error); when a I(preview_package) could not be unpacked, why.
    - On success, what changed or would change, in a line (the role shows it without C(-v)). After a
      configure run C(9 paths changed) and the paths; after a preview that found changes pending
      C(9 paths would change) and the paths (and the other changes pending); else C(nothing pending).
      For a restore C(9 paths put back) or C(9 paths would be put back) and the paths, or
      C(nothing to restore).
  returned: always
  type: str
  sample: "9 paths changed: /etc/nsswitch.conf, /etc/pam.d/common-auth, /opt/zenthra/samba/lib/smb.conf"
installed:
  description:
    - The package the task installed (I(package)), as its name, version and architecture.
  returned: when the task installed I(package) (not in check mode, nor when that version was installed)
  type: str
  sample: tessary 4.4.3-464 amd64
rolled_back:
  description:
    - How many changes the failed configure run put back (C(rolledBack) of C(tessary -c --json)); a
      host whose configure run was rolled back as a whole has C(changed_paths) empty.
  returned: failure, when a configure run failed and put changes back
  type: int
  sample: 8
cmd:
  description: The tessary command that failed (or C(apt-get)'s, when I(package) could not be installed).
  returned: failure of tessary
  type: str
  sample: /usr/sbin/tessary --check --json
pending:
  description:
    - Whether the preview found anything the run would change (a configure run, or with I(state=restored)
      in check mode, a restore).
  returned: unless state is restored outside check mode
  type: bool
  sample: true
changes:
  description: The files a configure run changes (or changed), as the preview reports them.
  returned: unless state is restored
  type: list
  elements: dict
  contains:
    kind:
      description: What happens to the path (change, create, copy, move, link, replace, remove, give, make).
      type: str
      sample: change
    path:
      description: The path.
      type: str
      sample: /etc/nsswitch.conf
    description:
      description: The change in words.
      type: str
      sample: change /etc/nsswitch.conf
  sample: [{"kind": "change", "path": "/etc/nsswitch.conf", "description": "change /etc/nsswitch.conf"}]
changed_paths:
  description:
    - After a configure run (also one that failed), the paths it changed, as its result lists them
      (C(changed) of C(tessary -c --json), the paths whose content, kind, mode, owner or link target
      differ between the run's start and its end; none after a rollback), backups left out.
    - Without a configure run (check mode, I(state=checked), nothing pending), the paths the preview
      names, backups left out.
  returned: unless state is restored; on failure, when a configure run failed
  type: list
  elements: str
  sample: ["/etc/nsswitch.conf", "/etc/pam.d/common-auth"]
backups:
  description:
    - The backups of the files tessary changes (C(*.pre_tessary), and the time-stamped copies of
      C(smb.conf)).
    - After a configure run (also one that failed), the backups its result lists (C(backups) of
      C(tessary -c --json)) that are there; without one, the backups the preview names (copies and
      files moved aside).
  returned: unless state is restored; on failure, when a configure run failed
  type: list
  elements: str
  sample: ["/etc/nsswitch.conf.pre_tessary", "/etc/pam.d/common-auth.pre_tessary",
           "/opt/zenthra/samba/lib/smb.conf-2026-03-05-14-07", "/etc/quorix/quorix.conf.pre_tessary",
           "/usr/bin/net.pre_tessary"]
other_changes:
  description: Pending changes that are not file edits (secrets records, pam-auth-update's profile, dpkg diversions).
  returned: unless state is restored
  type: list
  elements: str
  sample: ["disable pam-auth-update's winbind profile"]
actions:
  description: What every configure run does besides (such as setting a new machine password).
  returned: unless state is restored
  type: list
  elements: str
  sample: ["have the agent set a new machine password"]
restore_pending:
  description:
    - What a restore would do, as the preview of the restore names it (its C(Pending:) lines, or the
      files it would put back).
  returned: when state is restored, in check mode
  type: list
  elements: str
  sample: ["/etc/nsswitch.conf"]
restored:
  description: The number of files tessary -r put back (from its last line).
  returned: when state is restored, outside check mode
  type: int
  sample: 9
restored_paths:
  description: The files tessary -r put back and the command links it removed.
  returned: when state is restored, outside check mode
  type: list
  elements: str
  sample: ["/etc/nsswitch.conf", "/opt/zenthra/samba/lib/smb.conf", "/usr/bin/net"]
tessary_warnings:
  description:
    - The warnings tessary wrote (the C(warnings) of its JSON result, else its lines on standard error
      that start with C(Warning:)); each is also shown as a task warning.
  returned: always
  type: list
  elements: str
  sample: ["Warning: pam-auth-update refused to disable winbind; the common files are edited directly"]
"""

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tessary.fileserver.plugins.module_utils import tessary_run


def is_backup(change):
    """Whether a change the preview names makes a backup: a file copied or moved aside to its
    backup name (*.pre_tessary, or the time-stamped copy of smb.conf)."""
    return change["kind"] in ("copy", "move") or change["path"].endswith(".pre_tessary")


def summary(count, what, paths=()):
    """"3 paths would change: /a, /b, /c" and the like, for the task's message."""
    text = "%d path%s %s" % (count, "" if count == 1 else "s", what)
    return text + (": " + ", ".join(paths) if paths else "")


def preview(module, executable, extra):
    rc, report, warnings = tessary_run.json_report(
        module, executable, ["--check"], extra, accepted=(0, tessary_run.CHANGES_PENDING))
    changes = [dict((key, entry.get(key, "")) for key in ("kind", "path", "description")) for entry in report["changes"]]
    result = dict(
        pending=bool(report["pending"]),
        changes=changes,
        changed_paths=[entry["path"] for entry in changes if not is_backup(entry)],
        backups=[entry["path"] for entry in changes if is_backup(entry)],
        other_changes=report.get("otherChanges", []),
        actions=report.get("actions", []),
        tessary_warnings=warnings,
        rc=rc,
    )
    diffs = [
        dict(before_header=entry["path"], after_header=entry["path"], prepared=entry["diff"])
        for entry in report["changes"]
        if entry.get("diff")
    ]
    if not result["pending"]:
        result["msg"] = "nothing pending"
    else:
        result["msg"] = summary(len(result["changed_paths"]), "would change", result["changed_paths"])
        if result["other_changes"]:
            result["msg"] += "; other changes: " + ", ".join(result["other_changes"])
    return result, diffs


def configure(module, executable, extra):
    result, diffs = preview(module, executable, extra)
    if module._diff and diffs:
        result["diff"] = diffs
    # A preview changes nothing; in check mode it predicts what the configure run would do.
    checked = module.params["state"] == "checked"
    result["changed"] = result["pending"] and not checked
    if checked or not result["pending"] or module.check_mode:
        return result
    try:
        rc, _, _, report, warnings = tessary_run.run(module, executable, ["-c", "--json"], extra, report=True)
    except tessary_run.TessaryFailed as failure:
        # What the run left changed (a rolled-back run lists nothing) and the backups that are there.
        changed = failure.report.get("changed", [])
        backups = tessary_run.existing(failure.report.get("backups", []))
        tessary_run.fail(module, failure, changed=bool(changed or backups), backups=backups,
                         changed_paths=[path for path in changed if path not in backups])
    result["rc"] = rc
    result["tessary_warnings"] = warnings
    result["backups"] = tessary_run.existing(report.get("backups", []))
    result["changed_paths"] = [path for path in report.get("changed", []) if path not in result["backups"]]
    result["msg"] = summary(len(result["changed_paths"]), "changed", result["changed_paths"])
    return result


def preview_restore(module, executable, extra):
    """tessary --check -r: what a restore would put back. A preview that finds anything ends with
    185 and names it in Pending: lines; a tessary that runs the restore on its in-memory file
    system instead ends with 0 and names what it put back there."""
    accepted = (0, tessary_run.CHANGES_PENDING, tessary_run.NOTHING_RESTORED, tessary_run.UNUSABLE_COMMAND_LINE)
    rc, out, err, _, warnings = tessary_run.run(module, executable, ["--check", "-r", "-V"], extra, accepted=accepted)
    if rc == tessary_run.UNUSABLE_COMMAND_LINE:
        warnings.append("Warning: this tessary cannot preview a restore (it refuses --check -r): "
                        "whether a restore would change anything is not known")
        return dict(changed=False, pending=False, restore_pending=[], tessary_warnings=warnings, rc=rc,
                    msg="whether a restore would change anything is not known")
    pending = [line[len("Pending: "):] for line in out.splitlines() if line.startswith("Pending: ")]
    if not pending and rc == 0:
        pending = tessary_run.restored_of(err)[0]
    changed = rc == tessary_run.CHANGES_PENDING or bool(pending)
    return dict(changed=changed, pending=changed, restore_pending=pending, tessary_warnings=warnings, rc=rc,
                msg=summary(len(pending), "would be put back", pending) if changed else "nothing to restore")


def restore(module, executable, extra):
    if module.check_mode:
        return preview_restore(module, executable, extra)
    rc, _, err, _, warnings = tessary_run.run(module, executable, ["-r", "-V"], extra,
                                              accepted=(0, tessary_run.NOTHING_RESTORED))
    paths, count = tessary_run.restored_of(err)
    return dict(
        changed=rc == 0,
        restored=count,
        restored_paths=paths,
        tessary_warnings=warnings,
        rc=rc,
        msg=summary(len(paths), "put back", paths) if rc == 0 else "nothing to restore",
    )


def nothing_to_preview(module):
    """Check mode on a host without tessary and no package to preview with: reported, not failed."""
    message = "tessary is not installed at %s and no package is given: nothing to preview" % module.params["executable"]
    result = dict(changed=False, pending=False, tessary_warnings=[], msg=message)
    if module.params["state"] != "restored":
        result.update(changes=[], changed_paths=[], backups=[], other_changes=[], actions=[])
    return result


def run(module):
    # Outside check mode the package is installed first; in check mode it previews.
    package = module.params["package"]
    if package and not module.check_mode:
        module.tessary_installed = tessary_run.install(module, package)
    preview_package = module.params["preview_package"] or package
    if module.params["state"] == "restored":
        # The base path says where smb.conf and the commands are; -f as the configure run had it.
        extra = tessary_run.arguments(dict(base_path=module.params["base_path"], force=module.params["force"]))
        operation = restore
    else:
        extra = tessary_run.arguments(module.params)
        operation = configure
    # In check mode a package's program previews what that package would do once installed, from a
    # directory of root's own that is removed again.
    if module.check_mode and preview_package:
        with tessary_run.UnpackedPackage(module, preview_package) as program:
            return operation(module, program, extra)
    if module.check_mode and not os.path.lexists(module.params["executable"]):
        return nothing_to_preview(module)
    return operation(module, module.params["executable"], extra)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            state=dict(type="str", default="configured", choices=["configured", "checked", "restored"]),
            base_path=dict(type="path"),
            uid_file=dict(type="path"),
            gid_file=dict(type="path"),
            tdb_file=dict(type="path"),
            existing=dict(type="bool", default=False),
            force=dict(type="bool", default=False),
            executable=dict(type="path", default="/usr/sbin/tessary"),
            package=dict(type="path"),
            preview_package=dict(type="path"),
        ),
        supports_check_mode=True,
    )
    try:
        result = run(module)
    except tessary_run.TessaryFailed as failure:
        tessary_run.fail(module, failure, changed=False)
    tessary_run.report_warnings(module, result["tessary_warnings"])
    tessary_run.add_installed(module, result)
    # An exit code that is an outcome (185, 186) is no failure: rc alone would make Ansible call it one.
    module.exit_json(failed=False, **result)


if __name__ == "__main__":
    main()
