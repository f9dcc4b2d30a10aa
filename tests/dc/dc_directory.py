#!/usr/bin/python3
"""The stand-in agent's way into the test domain controller over LDAP, authenticated as the
domain's administrator. Test and demo data only.

usage: dc_directory.py URL ADMIN_PASSWORD_FILE export
         prints the domain's objects as LDIF (the domain, its containers, users, groups and
         computers), objectSid as text
       dc_directory.py URL ADMIN_PASSWORD_FILE setpassword ACCOUNT
         sets the password read from standard input (one line) on the account; prints the
         account's new key version number
"""
import sys

import ldb
from samba.auth import system_session
from samba.credentials import Credentials
from samba.param import LoadParm
from samba.samdb import SamDB

ATTRIBUTES = ["objectClass", "cn", "name", "sAMAccountName", "distinguishedName", "objectSid", "objectCategory",
              "member", "uidNumber", "gidNumber", "loginShell", "unixHomeDirectory", "dNSHostName",
              "userAccountControl", "servicePrincipalName", "description", "dc"]
FILTER = ("(|(objectClass=domain)(objectClass=container)(objectClass=organizationalUnit)(objectClass=user)"
          "(objectClass=group))")


def connect(url, password):
    lp = LoadParm()
    lp.set("interfaces", "lo")
    lp.set("workgroup", "EXAMPLE")
    lp.set("realm", "EXAMPLE.COM")
    creds = Credentials()
    creds.guess(lp)
    creds.set_domain("EXAMPLE")
    creds.set_username("Administrator")
    creds.set_password(password)
    return SamDB(url=url, session_info=system_session(), credentials=creds, lp=lp)


def export(samdb):
    found = samdb.search(base=samdb.domain_dn(), scope=ldb.SCOPE_SUBTREE, expression=FILTER, attrs=ATTRIBUTES)
    out = []
    for msg in sorted(found, key=lambda m: len(str(m.dn))):
        out.append(samdb.write_ldif(msg, ldb.CHANGETYPE_NONE))
    sys.stdout.write("".join(out))


def set_password(samdb, account):
    password = sys.stdin.readline().rstrip("\n")
    if not password:
        sys.exit("no password on standard input")
    expression = "(sAMAccountName=%s)" % ldb.binary_encode(account)
    samdb.setpassword(expression, password, force_change_at_next_login=False, username=account)
    found = samdb.search(base=samdb.domain_dn(), scope=ldb.SCOPE_SUBTREE, expression=expression,
                         attrs=["msDS-KeyVersionNumber"])
    print(int(found[0]["msDS-KeyVersionNumber"][0]))


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    with open(sys.argv[2], encoding="utf-8") as f:
        samdb = connect(sys.argv[1], f.readline().rstrip("\n"))
    if sys.argv[3] == "export" and len(sys.argv) == 4:
        export(samdb)
    elif sys.argv[3] == "setpassword" and len(sys.argv) == 5:
        set_password(samdb, sys.argv[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
