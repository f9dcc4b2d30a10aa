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
  - Changes nothing; supports check mode.
version_added: "4.4.3"
author:
  - tessary maintainers (maintainers@tessary.invalid)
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
      description: The agent's realm, domain and host names.
      type: dict
    samba:
      description: The Samba version, realm, workgroup and NetBIOS name.
      type: dict
    interop:
      description: Whether they fit together.
      type: dict
ansible_facts:
  description: The report as the fact C(tessary_interop).
  returned: success
  type: dict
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
        _, report, warnings = tessary_run.json_report(module, module.params["executable"], ["-i"], extra)
    except tessary_run.TessaryFailed as failure:
        tessary_run.fail(module, failure, changed=False)
    tessary_run.report_warnings(module, warnings)
    module.exit_json(changed=False, report=report, ansible_facts=dict(tessary_interop=report))


if __name__ == "__main__":
    main()
