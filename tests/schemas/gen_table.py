#!/usr/bin/python3
"""Writes the schemas test's table: every message of a descriptor set, by full
name, to our generated class. Usage: gen_table.py DESCRIPTOR_SET OUT.cc"""
import os
import sys

from google.protobuf import descriptor_pb2

# The generator's C++ names (tools/protoc-gen-reedrpc/names.cc): keywords
# and the C library's macro names take a trailing "_". Name clashes in one
# scope would add more; these schemas have none, and the table's compile-time
# check of each class's full name would catch one.
KEYWORDS = """
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t char32_t
class compl concept const consteval constexpr constinit const_cast continue co_await co_return co_yield
decltype default delete do double dynamic_cast else enum explicit export extern false float for friend
goto if inline int long mutable namespace new noexcept not not_eq nullptr operator or or_eq private
protected public register reinterpret_cast requires return short signed sizeof static static_assert
static_cast struct switch template this thread_local throw true try typedef typeid typename union
unsigned using virtual void volatile wchar_t while xor xor_eq
""".split()
MACROS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                      "protoc-gen-reedrpc", "macro_names.inc")
RESERVED = set(KEYWORDS) | {line.strip().strip('",') for line in open(MACROS) if line.startswith('"')}


def identifier(name):
    return name + "_" if name in RESERVED else name


def cpp_class(file, nesting):
    """Our class for the message `nesting` (outermost first) of `file`."""
    if file.name.startswith("google/protobuf/"):
        namespace = "reedrpc::wellknown"
    else:
        namespace = "::".join(identifier(p) for p in file.package.split(".") if p)
    return "::%s::%s" % (namespace, identifier("_".join(nesting)))


def header(file):
    base = file.name[: -len(".proto")] + ".pb.h"
    return "reedrpc/wellknown/" + base if base.startswith("google/protobuf/") else base


def messages(file):
    """(full name, nesting) of every message of `file` but map entries."""
    def walk(prefix, nesting, types):
        for m in types:
            if m.options.map_entry:
                continue
            yield prefix + m.name, nesting + [m.name]
            yield from walk(prefix + m.name + ".", nesting + [m.name], m.nested_type)
    yield from walk(file.package + "." if file.package else "", [], file.message_type)


def main(descriptor_set, out):
    files = descriptor_pb2.FileDescriptorSet.FromString(open(descriptor_set, "rb").read()).file
    lines = ["// Written by tests/schemas/gen_table.py from %s. Do not edit." % descriptor_set.split("/")[-1],
             '#include "table.h"', ""]
    lines += ['#include "%s"' % header(f) for f in files]
    lines += ["", "namespace reedrpc::schemas {", "", "namespace {", "constexpr Entry kEntries[] = {"]
    for f in files:
        lines += ['    Of<%s>("%s"),' % (cpp_class(f, nesting), name) for name, nesting in messages(f)]
    lines += ["};", "}  // namespace", "",
              "std::span<const Entry> Entries() { return kEntries; }", "", "}  // namespace reedrpc::schemas", ""]
    with open(out, "w") as o:
        o.write("\n".join(lines))


if __name__ == "__main__":
    main(*sys.argv[1:])
