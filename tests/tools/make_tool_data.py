#!/usr/bin/env python3
"""Writes the LDIF of the entries that the qorldap tool tests load into a
throwaway slapd, below dc=example,dc=com (which the harness seeds):

usage: make_tool_data.py COUNT > data.ldif

ou=data holds COUNT people whose values exercise what LDIF output must get
right: UTF-8 names, long values that fold, values with leading and trailing
spaces or a leading ':' or '<', binary photos, a multi-valued RDN, a long DN;
ou=refs holds a referral object. The values are made from the entry's number
alone, so that every run writes the same file."""
import base64
import sys


def b64(value):
    return base64.b64encode(value).decode()


def main():
    count = int(sys.argv[1])
    out = sys.stdout
    out.write("dn: ou=data,dc=example,dc=com\nobjectClass: organizationalUnit\nou: data\n\n")
    out.write("dn: ou=refs,dc=example,dc=com\nobjectClass: organizationalUnit\nou: refs\n\n")
    out.write("dn: cn=elsewhere,ou=refs,dc=example,dc=com\nobjectClass: referral\nobjectClass: extensibleObject\n"
              "cn: elsewhere\nref: ldap://other.example.com/dc=other,dc=com??sub\n\n")
    names = ["Ærøskøbing", "Zoë", "Łukasz", "Søren", "José", "Ünal", "Ωmega", "日本語"]
    for i in range(count):
        cn = "user%04d" % i
        dn = "cn=%s,ou=data,dc=example,dc=com" % cn
        if i % 50 == 7:
            dn = "cn=%s+uid=u%d,ou=data,dc=example,dc=com" % (cn, i)
        out.write("dn: %s\n" % dn)
        out.write("objectClass: inetOrgPerson\ncn: %s\nsn: %s\nuid: u%d\n" % (cn, "Surname%03d" % (i % 97), i))
        out.write("employeeNumber: %d\n" % i)
        name = names[i % len(names)] + " %d" % i
        out.write("givenName:: %s\n" % b64(name.encode()))
        if i % 3 == 0:
            long_value = ("Entry %d has a description long enough to be folded " % i) * (1 + i % 5)
            out.write("description: %s\n" % long_value.strip())
        if i % 5 == 1:
            out.write("description:: %s\n" % b64((" leading space %d" % i).encode()))
        if i % 7 == 2:
            out.write("description:: %s\n" % b64(("trailing space %d " % i).encode()))
        if i % 11 == 3:
            out.write("description:: %s\n" % b64((":colon first %d" % i).encode()))
            out.write("title:: %s\n" % b64(("<angle first %d" % i).encode()))
        if i % 4 == 0:
            photo = bytes((i * 7 + k * 13) % 256 for k in range(40 + i % 200))
            out.write("jpegPhoto:: %s\n" % b64(photo))
        if i % 17 == 4:
            out.write("description:: %s\n" % b64(('He said "hi" \\ then\nleft\ttab %d' % i).encode()))
        if i % 13 == 5:
            out.write("postalAddress: %s\n" % ("Street %d$Town$" % i + "x" * (70 + i % 40)))
        out.write("mail: %s@example.com\n\n" % cn)
    long_rdn = "cn=" + "long-name-" * 12
    out.write("dn: %s,ou=data,dc=example,dc=com\nobjectClass: person\n%s\nsn: long\n\n"
              % (long_rdn, long_rdn.replace("=", ": ", 1)))
    out.write("dn:: %s\nobjectClass: person\ncn:: %s\nsn: utf8\n\n"
              % (b64("cn=Ærøskøbing Ωmega,ou=data,dc=example,dc=com".encode()), b64("Ærøskøbing Ωmega".encode())))


if __name__ == "__main__":
    main()
