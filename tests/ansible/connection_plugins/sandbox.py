# Runs a play's commands inside a test's throwaway root: the root's keeper process sits in its own
# mount and UTS namespaces, chrooted into the overlay; nsenter joins them. Files go in and out
# through /proc/<keeper>/root. A test part only: each inventory host is one throwaway root.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = """
    name: sandbox
    short_description: run inside a test's throwaway root
    description:
        - Runs commands inside the mount and UTS namespaces and the root of a keeper process.
    author: tessary maintainers
    extends_documentation_fragment:
        - connection_pipelining
    options:
      keeper:
        description: The process ID of the throwaway root's keeper.
        type: int
        vars:
          - name: sandbox_keeper
"""

import shlex
import shutil

from ansible.plugins.connection.local import Connection as LocalConnection


class Connection(LocalConnection):
    transport = "sandbox"

    def _keeper(self):
        return int(self.get_option("keeper"))

    def _inside(self, path):
        return "/proc/%d/root/%s" % (self._keeper(), path.lstrip("/"))

    def exec_command(self, cmd, in_data=None, sudoable=True):
        wrapped = "nsenter --target %d --mount --uts --root --wd=/ /bin/sh -c %s" % (self._keeper(), shlex.quote(cmd))
        return super(Connection, self).exec_command(wrapped, in_data=in_data, sudoable=sudoable)

    # Copied through /proc/<keeper>/root as it stands: resolving that link would give the path
    # the root has in the keeper's namespace, which the controller cannot see.
    def put_file(self, in_path, out_path):
        super(LocalConnection, self).put_file(in_path, out_path)
        shutil.copyfile(in_path, self._inside(out_path))

    def fetch_file(self, in_path, out_path):
        super(LocalConnection, self).fetch_file(in_path, out_path)
        shutil.copyfile(self._inside(in_path), out_path)
