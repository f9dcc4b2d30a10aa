# The controller's part of the tessary module: in check mode it brings the package named by
# preview_package (a .deb on the controller) to the host, into Ansible's temporary directory of
# this task, which goes again when the task ends, whatever its outcome. The module unpacks it there
# into a directory of root's own and runs its program's preview. Outside check mode the package is
# not used (install it first: the role does).
from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible.errors import AnsibleAction, AnsibleActionFail, AnsibleError
from ansible.module_utils.common.text.converters import to_text
from ansible.plugins.action import ActionBase


class ActionModule(ActionBase):
    # The temporary directory is made only when a package goes to the host.
    TRANSFERS_FILES = False

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        args = self._task.args.copy()
        package = args.pop("preview_package", None)
        try:
            if package and self._task.check_mode:
                try:
                    source = self._loader.get_real_file(self._find_needle("files", package), decrypt=False)
                except AnsibleError as error:
                    raise AnsibleActionFail(to_text(error))
                if not self._connection._shell.tmpdir:
                    self._make_tmp_path()
                remote = self._connection._shell.join_path(self._connection._shell.tmpdir, "tessary.deb")
                self._transfer_file(source, remote)
                self._fixup_perms2((self._connection._shell.tmpdir, remote), execute=False)
                args["preview_package"] = remote
            result.update(self._execute_module(module_name="tessary.fileserver.tessary", module_args=args,
                                               task_vars=task_vars))
        except AnsibleAction as action:
            result.update(action.result)
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)
        return result
