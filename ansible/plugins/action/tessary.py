# The controller's part of the tessary module: it brings the package the module is to use (a .deb
# on the controller) to the host, into Ansible's temporary directory of this task, which goes
# again when the task ends, whatever its outcome. `package` goes in either mode: outside check mode
# the module installs it (unless that version is installed already), in check mode its program
# previews the host; `preview_package`, which only check mode uses, goes in check mode only and
# then takes the place of `package`. The module unpacks a package to preview into a directory of
# root's own. Nothing else runs on the host: the task is one module call.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible.errors import AnsibleAction, AnsibleActionFail, AnsibleError
from ansible.module_utils.common.text.converters import to_text
from ansible.plugins.action import ActionBase


class ActionModule(ActionBase):
    # The temporary directory is made only when a package goes to the host.
    TRANSFERS_FILES = False

    def _transfer_package(self, package, name):
        try:
            source = self._loader.get_real_file(self._find_needle("files", package), decrypt=False)
        except AnsibleError as error:
            raise AnsibleActionFail(to_text(error))
        if not self._connection._shell.tmpdir:
            self._make_tmp_path()
        remote = self._connection._shell.join_path(self._connection._shell.tmpdir, name)
        self._transfer_file(source, remote)
        self._fixup_perms2((self._connection._shell.tmpdir, remote), execute=False)
        return remote

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        args = self._task.args.copy()
        preview = args.pop("preview_package", None)
        try:
            if self._task.check_mode and preview:
                args["preview_package"] = self._transfer_package(preview, "tessary-preview.deb")
                args.pop("package", None)
            elif args.get("package"):
                args["package"] = self._transfer_package(args["package"], "tessary.deb")
            result.update(self._execute_module(module_name="tessary.fileserver.tessary", module_args=args,
                                               task_vars=task_vars))
        except AnsibleAction as action:
            result.update(action.result)
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)
        return result
