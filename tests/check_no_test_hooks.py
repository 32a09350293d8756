#!/usr/bin/env python3
"""Fails when a built module carries one of the core's test hooks.

    check_no_test_hooks.py NM HOOKS_HEADER MODULE

The hooks are the functions that HOOKS_HEADER declares for the test build of
the core; the shipped module must define none of them, nor anything of
their source file. Its symbols must still show the factory, so a stripped
or unreadable file cannot pass by having no symbols at all.
"""
import re
import subprocess
import sys

nm, header, module = sys.argv[1:4]

text = open(header, encoding="utf-8").read()
hooked = re.search(r"^#if PTZ_TEST_HOOKS\n(.*?)^#else", text, re.M | re.S)
hooks = re.findall(r"^\w[\w:<>*& ]*\b(\w+)\(", hooked.group(1), re.M) if hooked else []
if not hooks:
    sys.exit(f"{header}: no hook declarations found under '#if PTZ_TEST_HOOKS'")

symbols = subprocess.run([nm, "-C", "--defined-only", module], check=True,
                         capture_output=True, text=True).stdout
if "FactroyCXDrv" not in symbols:
    sys.exit(f"{module}: no FactroyCXDrv among its symbols; nothing to check")

found = [line.strip() for line in symbols.splitlines()
         if any(re.search(rf"\b{hook}\b", line) for hook in hooks)]
if found:
    print(f"{module} defines test hooks:", *found, sep="\n  ")
    sys.exit(1)
print(f"{module}: none of {', '.join(hooks)}")
