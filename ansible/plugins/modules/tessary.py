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
  - With I(state=checked) it only runs the preview and reports what a configure run would change
    (C(changed) is true when anything is pending).
  - With I(state=restored) it runs C(tessary -r), which puts back what a configure run changed.
  - Supports check mode (only the preview is run) and diff mode (the preview's diffs of the files a
    configure run would change).
version_added: "4.4.3"
author:
  - tessary maintainers (maintainers@tessary.invalid)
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

- name: Export the old ID mappings to a place of our choosing and keep the existing smb.conf
  tessary.fileserver.tessary:
    uid_file: /var/quorix/samba/passwd
    gid_file: /var/quorix/samba/group
    existing: true

- name: Undo the configure run
  tessary.fileserver.tessary:
    state: restored
"""

RETURN = r"""
pending:
  description: Whether the preview found anything a configure run would change.
  returned: unless state is restored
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
    path:
      description: The path.
      type: str
    description:
      description: The change in words.
      type: str
  sample: [{"kind": "change", "path": "/etc/nsswitch.conf", "description": "change /etc/nsswitch.conf"}]
changed_paths:
  description: The paths that change, backups left out.
  returned: unless state is restored
  type: list
  elements: str
  sample: ["/etc/nsswitch.conf", "/etc/pam.d/common-auth"]
backups:
  description: The backups a configure run makes (C(*.pre_tessary)).
  returned: unless state is restored
  type: list
  elements: str
  sample: ["/etc/nsswitch.conf.pre_tessary"]
other_changes:
  description: Pending changes that are not file edits (secrets records, pam-auth-update's profile).
  returned: unless state is restored
  type: list
  elements: str
actions:
  description: What every configure run does besides (such as setting a new machine password).
  returned: unless state is restored
  type: list
  elements: str
restored:
  description: The number of files tessary -r put back (from its last line).
  returned: when state is restored
  type: int
  sample: 9
tessary_warnings:
  description: The warnings tessary wrote; each is also shown as a task warning.
  returned: always
  type: list
  elements: str
exit_code:
  description: tessary's exit code of the last run, when it is not a failure (185 for a preview that
    found changes pending, 186 for a restore that found nothing to restore). A failure's code is
    C(rc) of the failed task.
  returned: success
  type: int
  sample: 185
"""

import re

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tessary.fileserver.plugins.module_utils import tessary_run


def preview(module, extra):
    rc, report, warnings = tessary_run.json_report(
        module, module.params["executable"], ["--check"], extra, accepted=(0, tessary_run.CHANGES_PENDING))
    changes = [dict((key, entry.get(key, "")) for key in ("kind", "path", "description")) for entry in report["changes"]]
    result = dict(
        pending=bool(report["pending"]),
        changes=changes,
        changed_paths=[entry["path"] for entry in report["changes"] if not entry["path"].endswith(".pre_tessary")],
        backups=[entry["path"] for entry in report["changes"] if entry["path"].endswith(".pre_tessary")],
        other_changes=report.get("otherChanges", []),
        actions=report.get("actions", []),
        tessary_warnings=warnings,
        exit_code=rc,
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
    result["changed"] = result["pending"]
    if module.params["state"] == "checked" or not result["pending"] or module.check_mode:
        return result
    rc, out, err = tessary_run.run(module, module.params["executable"], ["-c"], extra)
    result["exit_code"] = rc
    result["tessary_warnings"] = tessary_run.warnings_of(err)
    return result


def restore(module):
    if module.check_mode:
        return dict(changed=False, msg="tessary -r has no preview: nothing was run", tessary_warnings=[])
    rc, out, err = tessary_run.run(
        module, module.params["executable"], ["-r", "-V"], [], accepted=(0, tessary_run.NOTHING_RESTORED))
    counted = re.findall(r"^Restored (\d+) files?\.$", err, re.MULTILINE)
    return dict(
        changed=rc == 0,
        restored=int(counted[-1]) if counted else 0,
        tessary_warnings=tessary_run.warnings_of(err),
        exit_code=rc,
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
            result = restore(module)
        else:
            result = configure(module, tessary_run.arguments(module.params))
    except tessary_run.TessaryFailed as failure:
        tessary_run.fail(module, failure, changed=False)
    tessary_run.report_warnings(module, result["tessary_warnings"])
    module.exit_json(**result)


if __name__ == "__main__":
    main()
