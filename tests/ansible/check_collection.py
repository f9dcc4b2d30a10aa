#!/usr/bin/python3
# Lints the collection as Ansible's own tools judge it, without a network: ansible-lint with the
# production profile, and validate-modules (the test behind `ansible-test sanity --test
# validate-modules`, run directly, since ansible-test would first install its requirements from
# the network into a virtual environment) with the ignores of tests/sanity/ignore-<version>.txt.
#
#   check_collection.py <collection directory> <scratch directory>
#
# The collection is copied to <scratch>/ansible_collections/tessary/fileserver (both tools want
# it in such a tree); Ansible's and the tools' files go under <scratch> as well. Prints every
# finding and exits 1 when there is any.
from __future__ import absolute_import, division, print_function

import json
import os
import shutil
import subprocess
import sys

VALIDATE_MODULES = "/usr/lib/python3/dist-packages/ansible_test/_util/controller/sanity/validate-modules"


def environment(scratch, **extra):
    env = dict(
        PATH="/usr/sbin:/usr/bin:/sbin:/bin",
        LC_ALL="C.UTF-8",
        HOME=scratch,
        NO_COLOR="1",
        PYTHONDONTWRITEBYTECODE="1",
        ANSIBLE_LOCAL_TEMP=os.path.join(scratch, "tmp"),
        ANSIBLE_COLLECTIONS_PATH=scratch,
    )
    env.update(extra)
    return env


def run(command, cwd, env):
    done = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, check=False)
    return done.returncode, done.stdout, done.stderr


def copy_collection(source, scratch):
    target = os.path.join(scratch, "ansible_collections", "tessary", "fileserver")
    shutil.copytree(source, target, ignore=shutil.ignore_patterns("__pycache__", "*.tar.gz"))
    # ansible-lint lists the files to lint through git.
    run(["git", "init", "-q", "."], target, environment(scratch))
    run(["git", "add", "-A"], target, environment(scratch))
    return target


def ansible_version():
    import ansible.release
    return ".".join(ansible.release.__version__.split(".")[:2])


def ignores(collection):
    """(path, test:code) pairs of the collection's sanity ignore file."""
    path = os.path.join(collection, "tests", "sanity", "ignore-%s.txt" % ansible_version())
    if not os.path.exists(path):
        return set()
    with open(path) as listing:
        return set(tuple(line.split("#")[0].split()[:2]) for line in listing if line.split("#")[0].strip())


def lint(collection, scratch):
    rc, out, err = run(["ansible-lint", "--offline", "--profile", "production", "-f", "pep8", "--nocolor"],
                       collection, environment(scratch))
    findings = [line for line in out.splitlines() if line.strip()]
    if rc != 0 and not findings:
        findings = ["ansible-lint ended with %d: %s" % (rc, err.strip())]
    return ["ansible-lint: " + line for line in findings]


def validate_modules(collection, scratch):
    modules = sorted(os.path.join("plugins", "modules", name)
                     for name in os.listdir(os.path.join(collection, "plugins", "modules")) if name.endswith(".py"))
    with open(os.path.join(collection, "galaxy.yml")) as galaxy:
        version = [line.split(":", 1)[1].strip() for line in galaxy if line.startswith("version:")][0]
    command = [sys.executable, os.path.join(VALIDATE_MODULES, "validate.py"), "--format", "json", "--arg-spec",
               "--collection", "ansible_collections/tessary/fileserver", "--collection-version", version] + modules
    rc, out, err = run(command, collection, environment(scratch, PYTHONPATH=VALIDATE_MODULES + ":" + scratch))
    if rc not in (0, 3) or err.strip():
        return ["validate-modules ended with %d: %s" % (rc, err.strip())]
    ignored = ignores(collection)
    findings = []
    for path, report in sorted(json.loads(out).items()):
        for error in report["errors"]:
            if (path, "validate-modules:" + error["code"]) not in ignored:
                findings.append("validate-modules: %s: %s %s" % (path, error["code"], error["msg"]))
    return findings


def main():
    source, scratch = sys.argv[1:3]
    collection = copy_collection(source, scratch)
    findings = lint(collection, scratch) + validate_modules(collection, scratch)
    for finding in findings:
        print(finding)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
