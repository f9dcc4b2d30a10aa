#!/usr/bin/python
# Copyright 2026 tessary maintainers
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: tessary_info
short_description: The interop report of a Samba file server and the Quorix directory agent
description:
  - Runs C(tessary -i --json) on the managed host and returns the report, also as the fact
    C(tessary_interop).
  - Changes nothing.
author:
  - tessary maintainers (@tessary-maintainers)
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.facts
attributes:
  check_mode:
    support: full
    details: The report is read in check mode as well; it changes nothing.
  diff_mode:
    support: none
  facts:
    support: full
  platform:
    support: full
    platforms: debian
requirements:
  - tessary installed on the managed host, a running, joined Quorix agent
options:
  base_path:
    description: The Samba base path (C(-b)).
    type: path
  executable:
    description: The tessary program on the managed host.
    type: path
    default: /usr/sbin/tessary
seealso:
  - module: tessary.fileserver.tessary
"""

EXAMPLES = r"""
- name: Read the interop report
  tessary.fileserver.tessary_info:
  become: true
  register: interop

- name: Stop where Samba and the agent do not fit together
  ansible.builtin.assert:
    that: interop.report.interop.sambaVersionSupported
"""

RETURN = r"""
report:
  description: The interop report as C(tessary -i --json) prints it.
  returned: success
  type: dict
  contains:
    quorix:
      description: What the agent knows of the host and its domain.
      type: dict
      contains:
        realm:
          description: The agent's domain (the Kerberos realm), upper case.
          type: str
          sample: EXAMPLE.COM
        ntlmDomain:
          description: The domain's NetBIOS (NTLM) name.
          type: str
          sample: EXAMPLE
        host:
          description: The host's name as the agent knows it.
          type: str
          sample: filesrv.example.com
        shortHost:
          description: The host's pre-Windows 2000 name, without the trailing C($) of the machine account.
          type: str
          sample: FILESRV
        velapiMajorVersion:
          description: The major version of the agent's client API library.
          type: int
          sample: 3
    samba:
      description: The Samba installation under the base path and its C(smb.conf).
      type: dict
      contains:
        version:
          description: The Samba version its C(smbd) reports; empty when there is no Samba under the base path.
          type: str
          sample: 3.0.28a
        realm:
          description: The C(realm) of C(smb.conf), upper case.
          type: str
          sample: EXAMPLE.COM
        netbiosName:
          description: The C(netbios name) of C(smb.conf), upper case.
          type: str
          sample: FILESRV
    interop:
      description: Whether they fit together.
      type: dict
      contains:
        sambaVersionSupported:
          description: Whether the Samba version is of the 3.0 series, the one tessary supports.
          type: bool
          sample: true
        sameRealm:
          description: Whether Samba's realm is the agent's.
          type: bool
          sample: true
        sharesMachineAccount:
          description: Whether Samba's NetBIOS name is the host's short name, so that Samba and the agent share the machine account.
          type: bool
          sample: true
rc:
  description: tessary's exit code.
  returned: always
  type: int
  sample: 0
tessary_warnings:
  description: The warnings tessary wrote; each is also shown as a task warning.
  returned: always
  type: list
  elements: str
  sample: []
ansible_facts:
  description: The facts the module sets.
  returned: success
  type: dict
  contains:
    tessary_interop:
      description: The report, as in C(report).
      type: dict
      returned: success
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tessary.fileserver.plugins.module_utils import tessary_run


def main():
    module = AnsibleModule(
        argument_spec=dict(
            base_path=dict(type="path"),
            executable=dict(type="path", default="/usr/sbin/tessary"),
        ),
        supports_check_mode=True,
    )
    extra = ["-b", module.params["base_path"]] if module.params["base_path"] else []
    try:
        rc, report, warnings = tessary_run.json_report(module, module.params["executable"], ["-i"], extra)
    except tessary_run.TessaryFailed as failure:
        tessary_run.fail(module, failure, changed=False)
    tessary_run.report_warnings(module, warnings)
    module.exit_json(
        changed=False, failed=False, rc=rc, tessary_warnings=warnings, report=report, ansible_facts=dict(tessary_interop=report))


if __name__ == "__main__":
    main()
