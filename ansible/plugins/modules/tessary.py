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
  - With I(state=configured) it first runs C(tessary --check --json) and runs C(tessary -c) only when
    something is pending, so a second run on an unchanged host reports no change and leaves the
    machine password alone.
  - With I(state=checked) it only runs the preview and reports what a configure run would change in
    C(pending) and C(changes); it changes nothing, so it never reports C(changed).
  - With I(state=restored) it runs C(tessary -r), which puts back what a configure run changed; in
    check mode it runs C(tessary --check -r), the preview of that restore.
author:
  - tessary maintainers (@tessary-maintainers)
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: full
    details:
      - Only the previews run (C(tessary --check), C(tessary --check -r)); C(changed) says whether the real
        run would change anything.
  diff_mode:
    support: partial
    details:
      - The preview's diffs of the text files a configure run would change (I(state=configured) and
        I(state=checked)); a restore shows no diff.
  platform:
    support: full
    platforms: debian
requirements:
  - tessary installed on the managed host (the C(tessary) package of this repository)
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
notes:
  - Runs as root (use C(become)).
  - A failure of tessary fails the task with tessary's exit code in C(rc) and its message in C(msg).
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

- name: Undo the configure run
  tessary.fileserver.tessary:
    state: restored
  become: true
"""

RETURN = r"""
rc:
  description:
    - tessary's exit code of its last run. Besides 0, C(185) for a preview that found changes pending
      and C(186) for a restore that found nothing to restore; any other code fails the task.
  returned: always
  type: int
  sample: 185
cmd:
  description: The tessary command that failed.
  returned: failure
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
  description: The paths that change, backups left out.
  returned: unless state is restored
  type: list
  elements: str
  sample: ["/etc/nsswitch.conf", "/etc/pam.d/common-auth"]
backups:
  description:
    - The backups of the files tessary changes (C(*.pre_tessary), and the time-stamped copies of
      C(smb.conf)).
    - After a configure run, every backup it named that is there, earlier ones included; in check mode
      and with I(state=checked), the backups the preview names (copies and files moved aside).
  returned: unless state is restored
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
  description: The warnings tessary wrote; each is also shown as a task warning.
  returned: always
  type: list
  elements: str
  sample: ["Warning: pam-auth-update refused to disable winbind; the common files are edited directly"]
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tessary.fileserver.plugins.module_utils import tessary_run


def is_backup(change):
    """Whether a change the preview names makes a backup: a file copied or moved aside to its
    backup name (*.pre_tessary, or the time-stamped copy of smb.conf)."""
    return change["kind"] in ("copy", "move") or change["path"].endswith(".pre_tessary")


def preview(module, extra):
    rc, report, warnings = tessary_run.json_report(
        module, module.params["executable"], ["--check"], extra, accepted=(0, tessary_run.CHANGES_PENDING))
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
    return result, diffs


def configure(module, extra):
    result, diffs = preview(module, extra)
    if module._diff and diffs:
        result["diff"] = diffs
    # A preview changes nothing; in check mode it predicts what the configure run would do.
    checked = module.params["state"] == "checked"
    result["changed"] = result["pending"] and not checked
    if checked or not result["pending"] or module.check_mode:
        return result
    # Verbose, so that the run names every backup it makes.
    try:
        rc, out, err = tessary_run.run(module, module.params["executable"], ["-c", "-V"], extra)
    except tessary_run.TessaryFailed as failure:
        # A run that made backups had begun to change the host (exit code 183 comes after the
        # whole run): the failure says so.
        made = tessary_run.backups_of(failure.stderr)
        tessary_run.fail(module, failure, changed=bool(made), backups=result["backups"] + made)
    result["rc"] = rc
    result["tessary_warnings"] = tessary_run.warnings_of(err)
    for backup in tessary_run.backups_of(err):
        if backup not in result["backups"]:
            result["backups"].append(backup)
    return result


def preview_restore(module, extra):
    """tessary --check -r: what a restore would put back. A preview that finds anything ends with
    185 and names it in Pending: lines; a tessary that runs the restore on its in-memory file
    system instead ends with 0 and names what it put back there."""
    accepted = (0, tessary_run.CHANGES_PENDING, tessary_run.NOTHING_RESTORED, tessary_run.UNUSABLE_COMMAND_LINE)
    rc, out, err = tessary_run.run(module, module.params["executable"], ["--check", "-r", "-V"], extra,
                                   accepted=accepted)
    warnings = tessary_run.warnings_of(err)
    if rc == tessary_run.UNUSABLE_COMMAND_LINE:
        warnings.append("Warning: this tessary cannot preview a restore (it refuses --check -r): "
                        "whether a restore would change anything is not known")
        return dict(changed=False, pending=False, restore_pending=[], tessary_warnings=warnings, rc=rc)
    pending = [line[len("Pending: "):] for line in out.splitlines() if line.startswith("Pending: ")]
    if not pending and rc == 0:
        pending = tessary_run.restored_of(err)[0]
    changed = rc == tessary_run.CHANGES_PENDING or bool(pending)
    return dict(changed=changed, pending=changed, restore_pending=pending, tessary_warnings=warnings, rc=rc)


def restore(module, extra):
    if module.check_mode:
        return preview_restore(module, extra)
    rc, out, err = tessary_run.run(
        module, module.params["executable"], ["-r", "-V"], extra, accepted=(0, tessary_run.NOTHING_RESTORED))
    paths, count = tessary_run.restored_of(err)
    return dict(
        changed=rc == 0,
        restored=count,
        restored_paths=paths,
        tessary_warnings=tessary_run.warnings_of(err),
        rc=rc,
    )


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
        ),
        supports_check_mode=True,
    )
    try:
        if module.params["state"] == "restored":
            # The base path says where smb.conf and the commands are; -f as the configure run had it.
            result = restore(module, tessary_run.arguments(dict(base_path=module.params["base_path"],
                                                                force=module.params["force"])))
        else:
            result = configure(module, tessary_run.arguments(module.params))
    except tessary_run.TessaryFailed as failure:
        tessary_run.fail(module, failure, changed=False)
    tessary_run.report_warnings(module, result["tessary_warnings"])
    # An exit code that is an outcome (185, 186) is no failure: rc alone would make Ansible call it one.
    module.exit_json(failed=False, **result)


if __name__ == "__main__":
    main()
