#!/usr/bin/env python3
"""A host build configured with a publisher's public key alone runs every test of the suites that sign.

  check_release_key_suites.py --source SRC --scratch DIR [--jobs N]

Configures a scratch host tree with ORVANE_RSA_PUBLIC_KEY_N/_E of a key whose private half is
thrown away at once (as a publisher's build machine has only the public half), builds the suites
whose tests sign what they download (boot, hardening), runs them and reads their JSON reports:
every test ran, none was skipped, none failed. It also checks that the product objects carry the
configured key and that the suites' signature check holds a key of their own. The slowest
allocation sweeps stay out (they run on the plain build); the tree is kept, so a second run
rebuilds only what changed.
"""
import argparse
import json
import os
import subprocess
import sys

from check_rebuild import run

# The suites and, where the whole program is too slow for a build check, the part that runs.
SUITES = [
    ("test_boot", None),
    ("test_hardening", "LogVolumeFaults.*:ServerFaults.*:"
                       "Scenarios/AllocationSweep.EveryFailedAllocationEndsTheRunInADefinedWay/StartUpAndExit"),
]


def publisher_key(tool, scratch):
    """The public half of a fresh key, the private half deleted."""
    private = os.path.join(scratch, "publisher-key.pem")
    if os.path.exists(private):
        os.remove(private)
    run([sys.executable, tool, "keygen", private])
    n = run([sys.executable, tool, "pubkey", private, "--format", "hex-n"]).strip()
    e = run([sys.executable, tool, "pubkey", private, "--format", "hex-e"]).strip()
    os.remove(private)
    return n, e


def carried(path, needle):
    with open(path, "rb") as f:
        return needle in f.read()


def tests_of(report):
    with open(report) as f:
        data = json.load(f)
    for suite in data.get("testsuites", []):
        for test in suite.get("testsuite", []):
            yield suite["name"] + "." + test["name"], test


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--jobs", default="4")
    args = parser.parse_args()
    scratch = os.path.abspath(args.scratch)
    build = os.path.join(scratch, "build")
    os.makedirs(scratch, exist_ok=True)
    tool = os.path.join(args.source, "tools", "orvane-sign")

    n, e = publisher_key(tool, scratch)
    run(["cmake", "-S", args.source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
         "-DCMAKE_CXX_COMPILER=g++", "-DCMAKE_C_COMPILER=gcc", "-DORVANE_RSA_SIGNING_KEY=",
         "-DORVANE_RSA_PUBLIC_KEY_N=" + n, "-DORVANE_RSA_PUBLIC_KEY_E=" + e])
    run(["cmake", "--build", build, "-j", args.jobs, "--target", "orvane_product"] + [s for s, _ in SUITES])

    failures = []
    modulus = bytes.fromhex(n)
    shipped = os.path.join(build, "CMakeFiles", "orvane_product.dir", "boot", "SignatureCheck.cpp.o")
    tested = os.path.join(build, "tests", "CMakeFiles", "orvane_product_host_signature_check.dir", "__", "boot",
                          "SignatureCheck.cpp.o")
    if not carried(shipped, modulus):
        failures.append("the product objects do not carry the configured public key")
    if carried(tested, modulus):
        failures.append("the suites' signature check holds the publisher's key, whose private half they lack")

    for suite, only in SUITES:
        report = os.path.join(scratch, suite + ".json")
        if os.path.exists(report):
            os.remove(report)
        command = [os.path.join(build, "tests", suite), "--gtest_brief=1", "--gtest_output=json:" + report]
        if only:
            command.append("--gtest_filter=" + only)
        done = subprocess.run(command, capture_output=True, text=True, cwd=scratch)
        if not os.path.exists(report):
            failures.append(f"{suite}: no report (exit {done.returncode})")
            sys.stdout.write(done.stdout[-4000:])
            continue
        tests = list(tests_of(report))
        skipped = [name for name, t in tests if t.get("result") == "SKIPPED"]
        failed = [name for name, t in tests if t.get("failures")]
        print(f"{suite}: {len(tests)} tests, {len(skipped)} skipped, {len(failed)} failed", flush=True)
        if not tests:
            failures.append(f"{suite}: no test ran")
        failures += [f"{suite}: skipped {name}" for name in skipped]
        failures += [f"{suite}: failed {name}" for name in failed]
        if done.returncode != 0 and not failed:
            failures.append(f"{suite}: exit {done.returncode}")

    if failures:
        raise SystemExit("\n".join("error: " + failure for failure in failures))
    print("every test ran; none was skipped", flush=True)


if __name__ == "__main__":
    main()
