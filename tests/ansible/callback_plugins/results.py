# Writes a play run as one JSON document to the file TESSARY_TEST_REPORT names: each play with its
# tasks, each task with its result per host, and the recap's counts per host. It runs beside the
# stdout callback (enabled with ANSIBLE_CALLBACKS_ENABLED=results), so what Ansible shows stays as
# it is. A test part: the tests read what every host reported.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = """
    name: results
    type: aggregate
    short_description: a play run as one JSON document in a file
    description:
        - Each play with its tasks, each task with its result per host, and the recap's counts per host,
          written to the file the environment variable TESSARY_TEST_REPORT names.
    author: tessary maintainers
    requirements:
        - enabled in callbacks_enabled
"""

import json
import os

from ansible.plugins.callback import CallbackBase


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "results"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super(CallbackModule, self).__init__()
        self.plays = []

    def v2_playbook_on_play_start(self, play):
        self.plays.append({"name": play.get_name(), "tasks": []})

    def v2_playbook_on_task_start(self, task, is_conditional):
        self.plays[-1]["tasks"].append({"task": {"name": task.get_name()}, "hosts": {}})

    def _record(self, result, **extra):
        outcome = dict(result._result)
        outcome.update(extra)
        self.plays[-1]["tasks"][-1]["hosts"][result._host.get_name()] = outcome

    def v2_runner_on_ok(self, result):
        self._record(result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._record(result, failed=True)

    def v2_runner_on_skipped(self, result):
        self._record(result, skipped=True)

    def v2_runner_on_unreachable(self, result):
        self._record(result, unreachable=True)

    def v2_playbook_on_stats(self, stats):
        summary = dict((host, stats.summarize(host)) for host in sorted(stats.processed.keys()))
        with open(os.environ["TESSARY_TEST_REPORT"], "w") as report:
            json.dump({"plays": self.plays, "stats": summary}, report, default=str)
