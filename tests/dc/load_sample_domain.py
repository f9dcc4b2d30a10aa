#!/usr/bin/python3
"""Loads the sample domain's users, groups, memberships and computer objects, with their SIDs,
into a freshly provisioned Samba AD DC's sam.ldb (no server running). Test data only.

usage: load_sample_domain.py SMB_CONF SAMPLE.ldif
"""
import base64
import sys

import ldb
from samba.auth import system_session
from samba.dcerpc import security
from samba.ndr import ndr_unpack
from samba.param import LoadParm
from samba.samdb import SamDB

# The attributes an object brings along from the sample; the rest (distinguishedName,
# objectCategory, ...) the directory makes itself.
KEPT = ("sAMAccountName", "objectSid", "uidNumber", "gidNumber", "loginShell", "unixHomeDirectory",
        "dNSHostName", "userAccountControl", "description")


def text_sid(line):
    """An objectSid in the binary form (base64) as text: the directory reads SIDs as text."""
    if not line.startswith("objectSid:: "):
        return line
    return "objectSid: " + str(ndr_unpack(security.dom_sid, base64.b64decode(line[len("objectSid:: "):])))


def entries(samdb, path):
    """The sample's object records (the export's referrals and comments left out)."""
    with open(path, encoding="utf-8") as f:
        lines = [text_sid(line) for line in f.read().split("\n") if not line.startswith("#")]
    blocks = "\n".join(lines).split("\n\n")
    text = "\n\n".join(b.strip("\n") for b in blocks if b.lstrip("\n").startswith("dn:"))
    return [msg for _, msg in samdb.parse_ldif(text)]


def classes(msg):
    return [str(v) for v in msg["objectClass"]] if "objectClass" in msg else []


def sid_of(msg):
    return str(ndr_unpack(security.dom_sid, bytes(msg["objectSid"][0])))


def find_by_sid(samdb, sid):
    return samdb.search(base=samdb.domain_dn(), scope=ldb.SCOPE_SUBTREE, expression="(objectSid=%s)" % sid,
                        attrs=["primaryGroupID"])


def add_object(samdb, msg, kind):
    new = ldb.Message(msg.dn)
    new["objectClass"] = ldb.MessageElement([kind], ldb.FLAG_MOD_ADD, "objectClass")
    for name in KEPT:
        if name in msg:
            new[name] = ldb.MessageElement([bytes(v) for v in msg[name]], ldb.FLAG_MOD_ADD, name)
    if kind == "computer":
        account = str(msg["sAMAccountName"][0]).rstrip("$")
        host = str(msg["dNSHostName"][0])
        spns = ["HOST/" + account, "HOST/" + host, "RestrictedKrbHost/" + account, "RestrictedKrbHost/" + host]
        new["servicePrincipalName"] = ldb.MessageElement(spns, ldb.FLAG_MOD_ADD, "servicePrincipalName")
    # The sample's own SIDs: allowed with the relax control on a local, system session.
    samdb.add(new, controls=["relax:0"])


def set_attributes(samdb, dn, msg):
    change = ldb.Message(dn)
    for name in ("gidNumber", "description"):
        if name in msg:
            change[name] = ldb.MessageElement([bytes(v) for v in msg[name]], ldb.FLAG_MOD_REPLACE, name)
    if len(change) > 0:
        samdb.modify(change)


def add_members(samdb, group_dn, group_rid, member_dns):
    """Members that exist, apart from those whose primary group it is (AD holds those implicitly)."""
    for member in member_dns:
        found = samdb.search(base=member, scope=ldb.SCOPE_BASE, attrs=["primaryGroupID"]) if exists(samdb, member) else []
        if not found or int(found[0].get("primaryGroupID", [0])[0]) == group_rid:
            continue
        change = ldb.Message(group_dn)
        change["member"] = ldb.MessageElement([str(found[0].dn)], ldb.FLAG_MOD_ADD, "member")
        samdb.modify(change)


def exists(samdb, dn):
    try:
        samdb.search(base=dn, scope=ldb.SCOPE_BASE, attrs=[])
        return True
    except ldb.LdbError:
        return False


def add_controller_spns(samdb, lp):
    """The controller's own service names, which samba_spnupdate would register at the first start
    (the tests' controller runs without that service: it has no DNS)."""
    name = lp.get("netbios name").upper()
    dns = "%s.%s" % (name.lower(), lp.get("realm").lower())
    found = samdb.search(base=samdb.domain_dn(), scope=ldb.SCOPE_SUBTREE,
                         expression="(sAMAccountName=%s$)" % name, attrs=["servicePrincipalName"])
    have = set(str(v).lower() for v in found[0].get("servicePrincipalName", []))
    wanted = ["ldap/%s" % dns, "ldap/%s/%s" % (dns, lp.get("realm").lower()), "ldap/%s" % name,
              "ldap/%s/%s" % (dns, lp.get("workgroup")), "cifs/%s" % dns, "cifs/%s" % name,
              "GC/%s/%s" % (dns, lp.get("realm").lower())]
    missing = [spn for spn in wanted if spn.lower() not in have]
    if missing:
        change = ldb.Message(found[0].dn)
        change["servicePrincipalName"] = ldb.MessageElement(missing, ldb.FLAG_MOD_ADD, "servicePrincipalName")
        samdb.modify(change)


def main(smb_conf, sample):
    lp = LoadParm()
    lp.load(smb_conf)
    samdb = SamDB(url=lp.samdb_url(), session_info=system_session(), lp=lp)
    add_controller_spns(samdb, lp)
    objects = [m for m in entries(samdb, sample) if "objectSid" in m and
               {"user", "group", "computer"} & set(c.lower() for c in classes(m))]
    groups = []
    for msg in objects:
        kinds = [c.lower() for c in classes(msg)]
        kind = "computer" if "computer" in kinds else "user" if "user" in kinds else "group"
        sid = sid_of(msg)
        found = find_by_sid(samdb, sid)
        dn = found[0].dn if found else msg.dn
        if found:
            set_attributes(samdb, dn, msg)
        else:
            add_object(samdb, msg, kind)
        if kind == "group" and "member" in msg:
            groups.append((dn, int(sid.rsplit("-", 1)[1]), [str(v) for v in msg["member"]]))
        print("%s %s %s" % (kind, sid, dn))
    for dn, rid, members in groups:
        add_members(samdb, dn, rid, members)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
