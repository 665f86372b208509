#!/usr/bin/python3
"""Generates the IPC surface from its declaration (desktop/commands.json).

  commands_gen.py DECLARATION --cpp OUTDIR   writes OUTDIR/desktop/command_bodies.hpp (each
                                             command's argument struct and body declaration)
                                             and OUTDIR/desktop/command_table.cpp (argument
                                             decoding and the command table)
  commands_gen.py DECLARATION --ts FILE      writes the front end's typed client
  commands_gen.py SHELL_DECLARATION --shell-cpp OUTDIR
                                             writes the shell's own commands (shell/commands.json)
                                             into OUTDIR/shell: command_args.hpp, command_table.cpp
                                             (argument decoding and the table),
                                             gtk_command_handlers.hpp and gtk_command_dispatch.cpp
  commands_gen.py SHELL_DECLARATION --shell-ts FILE
                                             writes the page's typed client of the shell's commands

A command declares its name, where its body runs, its arguments (key, type, optional or a
default, an upper bound on length) and the TypeScript type of its answer. Where a body runs:
  inline, sync  a plain body answered on the thread that delivers the request
  blocking      a plain body run on the runtime's blocking pool
  task          a coroutine started on the runtime
  fast          a plain body, NAME_now, tried first on the thread that delivers the request,
                which answers there or declines (std::nullopt); the coroutine NAME then runs as
                for task, with the arguments already decoded
Argument types: string, path (text that becomes a file name: NUL is refused), bool, u16,
u32, u64, i64, bytes, string[], path[], i64[], string_map, image_pair[], channel, json (the
raw value). "ts" overrides the TypeScript type of an argument.

The shell's own commands ("plugin:<module>|<command>") are declared the same way, with their
own argument types, read leniently as the page's shell calls always were: a value of another
type counts as absent (an optional argument is then empty, a default applies); a missing or
mistyped required text is refused with "invalid args `KEY` for command `COMMAND`" (COMMAND
the part after "|", or the argument's "errorCommand"). Where a command runs:
  ui       a handler in the GTK shell, on the UI thread (handlers::<id>, where the id is the
           name without "plugin:" and with "|" and "-" as "_")
  desktop  handed to the desktop's dispatcher, whose work it is
"argsIn": KEY reads the arguments from the object under KEY when there is one.
Shell argument types: string, bool, int (a number, clamped to int), json (the raw value, null
when absent), channel (a page channel; optional).
"""

import json
import os
import re
import sys

RUNS = {"inline": "Inline", "sync": "Sync", "blocking": "Async", "task": "Async", "fast": "Fast"}

# type: (C++ field type, decoded type, TypeScript type)
TYPES = {
    "string": ("std::string", "std::string", "string"),
    "path": ("std::string", "OsText", "string"),
    "bool": ("bool", "bool", "boolean"),
    "u16": ("std::uint16_t", "std::uint16_t", "number"),
    "u32": ("std::uint32_t", "std::uint32_t", "number"),
    "u64": ("std::uint64_t", "std::uint64_t", "number"),
    "i64": ("std::int64_t", "std::int64_t", "number"),
    "bytes": ("Bytes", "Bytes", "number[]"),
    "string[]": ("std::vector<std::string>", "std::vector<std::string>", "string[]"),
    "path[]": ("std::vector<std::string>", "std::vector<OsText>", "string[]"),
    "i64[]": ("std::vector<std::int64_t>", "std::vector<std::int64_t>", "number[]"),
    "string_map": ("StringMap", "StringMap", "Record<string, string>"),
    "image_pair[]": ("std::vector<ImagePair>", "std::vector<ImagePair>", "ImagePair[]"),
    "channel": ("shell::Channel", "shell::Channel", "Channel<Uint8Array>"),
    "json": ("core::Json", "core::Json", "unknown"),
}

KEY = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
NAME = re.compile(r"^[a-z][a-z0-9_]*$")


def fail(msg):
    sys.exit(f"commands_gen: {msg}")


def load_declaration(path, name_re, runs, types, check_arg):
    """The commands of a declaration, each checked: a unique name, where it runs, an answer
    type, and unique keys of known types; `check_arg(name, arg)` checks the rest of an arg."""
    with open(path, encoding="utf-8") as f:
        decl = json.load(f)
    names = set()
    for c in decl["commands"]:
        name = c.get("name", "")
        if not name_re.match(name) or name in names:
            fail(f"bad or repeated command name {name!r}")
        names.add(name)
        if c.get("runs") not in runs:
            fail(f"{name}: runs must be one of {sorted(runs)}")
        if "answer" not in c:
            fail(f"{name}: no answer type")
        keys = set()
        for a in c.get("args", []):
            if not KEY.match(a.get("key", "")) or a["key"] in keys:
                fail(f"{name}: bad or repeated key {a.get('key')!r}")
            keys.add(a["key"])
            if a.get("type") not in types:
                fail(f"{name}.{a['key']}: unknown type {a.get('type')!r}")
            if a.get("optional") and "default" in a:
                fail(f"{name}.{a['key']}: optional and a default")
            check_arg(name, a)
    return decl["commands"]


def check_desktop_arg(name, a):
    if "max" in a and a["type"] not in ("bytes", "string"):
        fail(f"{name}.{a['key']}: max applies to bytes and string")
    if a["type"] in ("channel", "json") and (a.get("optional") or "default" in a):
        fail(f"{name}.{a['key']}: {a['type']} cannot be optional")


def load(path):
    return load_declaration(path, NAME, RUNS, TYPES, check_desktop_arg)


def field_type(a, types=TYPES):
    t = types[a["type"]][0]
    return f"std::optional<{t}>" if a.get("optional") else t


def cpp_literal(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, float)):
        return repr(v)
    return json.dumps(v)


def signature(c, name_prefix=""):
    ret = "asio::awaitable<Reply>" if c["runs"] in ("task", "fast") else "Reply"
    params = "Call& c"
    if c.get("args"):
        params += f", args::{c['name']}& a"
    return f"{ret} {name_prefix}{c['name']}({params})"


def fast_signature(c):
    params = "Call& c"
    if c.get("args"):
        params += f", args::{c['name']}& a"
    return f"std::optional<Reply> {c['name']}_now({params})"


def write(path, text):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return  # unchanged: keeps dependants from rebuilding
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def args_structs(commands, ident, types):
    """namespace args, with a struct of each command's arguments named `ident(command)`."""
    out = ["namespace args {\n"]
    for c in commands:
        if c.get("args"):
            out.append(f"struct {ident(c)} {{\n")
            for a in c["args"]:
                out.append(f"  {field_type(a, types)} {a['key']}{{}};\n")
            out.append("};\n")
    out.append("}  // namespace args\n\n")
    return "".join(out)


HEADER_NOTE = "// Generated by desktop/commands_gen.py from desktop/commands.json: do not edit.\n"


def header(commands):
    out = [HEADER_NOTE, "#pragma once\n\n#include \"desktop/commands.hpp\"\n\n"]
    out.append("namespace zindo::desktop {\n\n")
    out.append("// Each command's decoded arguments, named by their keys.\n")
    out.append(args_structs(commands, lambda c: c["name"], TYPES))
    out.append("// The bodies, as the declaration names them. A body of a command with arguments\n"
               "// receives them decoded; the dispatcher has refused bad ones with their error text.\n")
    out.append("namespace bodies {\n")
    group = None
    for c in commands:
        if c.get("group") != group:
            group = c.get("group")
            out.append(f"// {group}\n")
        if c["runs"] == "fast":
            out.append(fast_signature(c) + ";\n")
        out.append(signature(c) + ";\n")
    out.append("}  // namespace bodies\n\n}  // namespace zindo::desktop\n")
    return "".join(out)


def decode_stmt(c, a):
    key = a["key"]
    decoded = TYPES[a["type"]][1]
    if a.get("optional") or "default" in a:
        decoded = f"std::optional<{decoded}>"
    expr = f'args_detail::take<{decoded}>(r, "{key}")'
    if "max" in a:
        expr = f'args_detail::take<{decoded}>(r, "{key}", {int(a["max"])})'
    value = f"ZTRY({expr})"
    if "default" in a:
        value = f"{value}.value_or({cpp_literal(a['default'])})"
    if a["type"] in ("path", "path[]"):
        value = f"args_detail::plain({value})"
    return f"  a.{key} = {value};\n"


def table(commands):
    out = [HEADER_NOTE]
    out.append('#include <string_view>\n\n#include "desktop/command_bodies.hpp"\n\n')
    out.append("namespace zindo::desktop {\n\nnamespace {\n\n")
    for c in commands:
        name = c["name"]
        has = bool(c.get("args"))
        if has:
            out.append(f"core::Result<args::{name}> decode_{name}(const shell::Request& r) {{\n")
            out.append(f"  args::{name} a;\n")
            for a in c["args"]:
                out.append(decode_stmt(c, a))
            out.append("  return a;\n}\n")
        runs = c["runs"]
        if runs in ("inline", "sync", "blocking"):
            out.append(f"Reply run_{name}(Call& c) {{\n")
            if has:
                out.append(f"  auto a = ZTRY(decode_{name}(c.request));\n")
                out.append(f"  return bodies::{name}(c, a);\n}}\n")
            else:
                out.append(f"  return bodies::{name}(c);\n}}\n")
            if runs == "blocking":
                out.append(f"asio::awaitable<Reply> pool_{name}(Call& c) {{\n"
                           f"  co_return co_await c.app.runtime.blocking([&c] {{ return run_{name}(c); }});\n"
                           "}\n")
        elif runs == "fast":
            out.append(fast_runners(c))
        else:
            out.append(f"asio::awaitable<Reply> task_{name}(Call& c) {{\n")
            if has:
                out.append(f"  auto a = decode_{name}(c.request);\n"
                           "  if (!a) co_return Reply(std::unexpected(std::move(a).error()));\n"
                           f"  co_return co_await bodies::{name}(c, *a);\n}}\n")
            else:
                out.append(f"  co_return co_await bodies::{name}(c);\n}}\n")
        keys = ", ".join(f'"{a["key"]}"' for a in c.get("args", []))
        out.append(f"constexpr std::string_view keys_{name}[] = {{{keys}}};\n" if keys else "")
        out.append("\n")
    out.append("constexpr CommandRow kCommands[] = {\n")
    for c in commands:
        name = c["name"]
        kind = RUNS[c["runs"]]
        keys = f"keys_{name}" if c.get("args") else "{}"
        if c["runs"] in ("inline", "sync"):
            body = f"run_{name}, nullptr"
        elif c["runs"] == "blocking":
            body = f"nullptr, pool_{name}"
        else:
            body = f"nullptr, task_{name}"
        blocking = "true" if c["runs"] == "blocking" else "false"
        fast = f"now_{name}" if c["runs"] == "fast" else "nullptr"
        out.append(f'    {{"{name}", Kind::{kind}, {body}, {keys}, {blocking}, {fast}}},\n')
    out.append("};\n\n}  // namespace\n\n")
    out.append("std::span<const CommandRow> command_table() {\n  return kCommands;\n}\n\n")
    out.append("}  // namespace zindo::desktop\n")
    return "".join(out)


def fast_runners(c):
    """The fast body's runner (now_NAME), which keeps the decoded arguments in the call when the
    body declines, and the task runner (task_NAME), which takes them from there."""
    name = c["name"]
    if not c.get("args"):
        return (f"std::optional<Reply> now_{name}(Call& c) {{\n  return bodies::{name}_now(c);\n}}\n"
                f"asio::awaitable<Reply> task_{name}(Call& c) {{\n"
                f"  co_return co_await bodies::{name}(c);\n}}\n")
    return (f"std::optional<Reply> now_{name}(Call& c) {{\n"
            f"  auto a = decode_{name}(c.request);\n"
            "  if (!a) return Reply(std::unexpected(std::move(a).error()));\n"
            f"  auto now = bodies::{name}_now(c, *a);\n"
            f"  if (!now) c.decoded = std::make_shared<args::{name}>(std::move(*a));\n"
            "  return now;\n}\n"
            f"asio::awaitable<Reply> task_{name}(Call& c) {{\n"
            f"  auto kept = std::static_pointer_cast<args::{name}>(c.decoded);\n"
            "  if (!kept) {\n"
            f"    auto a = decode_{name}(c.request);\n"
            "    if (!a) co_return Reply(std::unexpected(std::move(a).error()));\n"
            f"    kept = std::make_shared<args::{name}>(std::move(*a));\n"
            "  }\n"
            f"  co_return co_await bodies::{name}(c, *kept);\n}}\n")


def camel(name):
    return re.sub(r"_(\w)", lambda m: m.group(1).upper(), name)


def client(commands):
    out = [
        "// Generated by desktop/commands_gen.py from desktop/commands.json: do not edit.\n",
        "// Typed client for the desktop core's own IPC commands: one function per command, each\n"
        "// taking an object whose keys are the command's argument keys. Every call resolves with\n"
        "// the command's JSON result or rejects with the plain error text the core answered.\n",
        'import { Channel, invoke } from "./bridge";\n',
        'import type * as T from "./types";\n',
        'export * from "./types";\n\n',
    ]
    for c in commands:
        fields = []
        for a in c.get("args", []):
            ts = a.get("ts") or TYPES[a["type"]][2]
            ts = qualify(ts)
            if a.get("optional") or "default" in a:
                fields.append(f"{a['key']}?: {ts} | null")
            else:
                fields.append(f"{a['key']}: {ts}")
        answer = qualify(c["answer"])
        if fields:
            out.append(f"export const {camel(c['name'])} = (args: {{ {', '.join(fields)} }}) =>"
                       f' invoke<{answer}>("{c["name"]}", args);\n')
        else:
            out.append(f'export const {camel(c["name"])} = () => invoke<{answer}>("{c["name"]}");\n')
    return "".join(out)


TS_BUILTIN = {"string", "number", "boolean", "null", "unknown", "Record", "Partial", "Channel",
              "Uint8Array"}


def qualify(ts, module="T"):
    # Names of the hand-written types (capitalised words) come from the module imported as
    # `module` (./types for the desktop's client).
    def sub(m):
        word = m.group(0)
        return word if word in TS_BUILTIN else f"{module}.{word}"
    return re.sub(r"(?<![\w.])[A-Z]\w*", sub, ts)


# ---- the shell's own commands ----

SHELL_RUNS = {"ui": "Ui", "desktop": "Desktop"}
# type: (C++ field type, TypeScript type)
SHELL_TYPES = {
    "string": ("std::string", "string"),
    "bool": ("bool", "boolean"),
    "int": ("int", "number"),
    "json": ("core::Json", "unknown"),
    "channel": ("Channel", "Channel<Uint8Array>"),
}
SHELL_NAME = re.compile(r"^plugin:[a-z][a-z-]*\|[a-z][a-z0-9_]*$")


def shell_id(name):
    return name[len("plugin:"):].replace("|", "_").replace("-", "_")


def check_shell_arg(name, a):
    t = a["type"]
    required = not a.get("optional") and "default" not in a
    if t == "channel" and required:
        fail(f"{name}.{a['key']}: a channel must be optional")
    if t in ("bool", "int") and required:
        fail(f"{name}.{a['key']}: {t} needs a default or optional")
    if t == "json" and not required:
        fail(f"{name}.{a['key']}: json is null when absent")


def load_shell(path):
    return load_declaration(path, SHELL_NAME, SHELL_RUNS, SHELL_TYPES, check_shell_arg)


SHELL_NOTE = "// Generated by desktop/commands_gen.py from shell/commands.json: do not edit.\n"


def shell_args_header(commands):
    out = [SHELL_NOTE, '#pragma once\n\n#include "shell/commands.hpp"\n\n']
    out.append("namespace zindo::shell {\n\n")
    out.append("// Each shell command's decoded arguments, named by their keys.\n")
    out.append(args_structs(commands, lambda c: shell_id(c["name"]), SHELL_TYPES))
    out.append("// Decoding: the refusal text of a missing or mistyped required argument.\n")
    for c in commands:
        if c.get("args"):
            i = shell_id(c["name"])
            out.append(f"core::Result<args::{i}> decode_{i}(const Request& r);\n")
    out.append("\n}  // namespace zindo::shell\n")
    return "".join(out)


def shell_decode(c, a):
    key, t = a["key"], a["type"]
    if t == "string":
        value = f'commands_detail::text(o, "{key}")'
        if not a.get("optional") and "default" not in a:
            short = a.get("errorCommand") or c["name"].split("|", 1)[1]
            return (f"  auto {key}_ = {value};\n"
                    f"  if (!{key}_) return core::fail(\"invalid args `{key}` for command `{short}`\");\n"
                    f"  a.{key} = std::move(*{key}_);\n")
    elif t == "bool":
        value = f'commands_detail::boolean(o, "{key}")'
    elif t == "int":
        value = f'commands_detail::integer(o, "{key}")'
    elif t == "json":
        value = f'commands_detail::raw(o, "{key}")'
    else:
        value = f'commands_detail::channel(o, "{key}", r.caller)'
    if "default" in a:
        value = f"{value}.value_or({cpp_literal(a['default'])})"
    return f"  a.{key} = {value};\n"


def shell_table(commands):
    out = [SHELL_NOTE, '#include "shell/command_args.hpp"\n\n']
    out.append("namespace zindo::shell {\n\n")
    for c in commands:
        if not c.get("args"):
            continue
        i = shell_id(c["name"])
        out.append(f"core::Result<args::{i}> decode_{i}(const Request& r) {{\n")
        if c.get("argsIn"):
            out.append(f'  const core::Json& o = commands_detail::args_in(r.args, "{c["argsIn"]}");\n')
        else:
            out.append("  const core::Json& o = r.args;\n")
        out.append(f"  args::{i} a;\n")
        for a in c["args"]:
            out.append(shell_decode(c, a))
        out.append("  return a;\n}\n\n")
    out.append("namespace {\n\n")
    for c in commands:
        if not c.get("args"):
            continue
        i = shell_id(c["name"])
        keys = ", ".join(f'"{a["key"]}"' for a in c["args"])
        out.append(f"constexpr std::string_view keys_{i}[] = {{{keys}}};\n")
        out.append(f"std::optional<std::string> refuse_{i}(const Request& r) {{\n"
                   f"  auto a = decode_{i}(r);\n"
                   "  if (a) return std::nullopt;\n"
                   "  return a.error().message;\n}\n")
    out.append("std::optional<std::string> refuse_none(const Request&) {\n  return std::nullopt;\n}\n\n")
    out.append("constexpr ShellCommandRow kShellCommands[] = {\n")
    for c in commands:
        i = shell_id(c["name"])
        has = bool(c.get("args"))
        keys = f"keys_{i}" if has else "{}"
        refuse = f"refuse_{i}" if has else "refuse_none"
        args_in = json.dumps(c.get("argsIn", ""))
        out.append(f'    {{"{c["name"]}", Runs::{SHELL_RUNS[c["runs"]]}, {keys}, {args_in}, {refuse}}},\n')
    out.append("};\n\n}  // namespace\n\n")
    out.append("std::span<const ShellCommandRow> shell_command_table() {\n"
               "  return kShellCommands;\n}\n\n")
    out.append("}  // namespace zindo::shell\n")
    return "".join(out)


def shell_handlers_header(commands):
    out = [SHELL_NOTE, "#pragma once\n\n"
           '#include "shell/command_args.hpp"\n#include "shell/gtk_impl.hpp"\n\n']
    out.append("namespace zindo::shell {\n\n")
    out.append("// The GTK shell's handler of each command it runs itself, given the decoded\n"
               "// arguments; a handler answers through `c.request.respond`, now or later.\n")
    out.append("namespace handlers {\n")
    for c in commands:
        if c["runs"] != "ui":
            continue
        i = shell_id(c["name"])
        params = "ShellCall& c" + (f", const args::{i}& a" if c.get("args") else "")
        out.append(f"void {i}({params});\n")
    out.append("}  // namespace handlers\n\n")
    out.append("// Hands a command whose work is the desktop's to its dispatcher.\n"
               "void forward_to_desktop(ShellCall& c);\n\n")
    out.append("}  // namespace zindo::shell\n")
    return "".join(out)


def shell_dispatch(commands):
    out = [SHELL_NOTE, '#include "core/log.hpp"\n#include "shell/gtk_command_handlers.hpp"\n\n']
    out.append("namespace zindo::shell {\n\nnamespace {\n\n")
    for c in commands:
        if c["runs"] != "ui":
            continue
        i = shell_id(c["name"])
        out.append(f"void run_{i}(ShellCall& c) {{\n")
        if c.get("args"):
            out.append(f"  auto a = decode_{i}(c.request);\n"
                       "  if (!a) return c.request.respond.err(a.error().message);\n"
                       f"  handlers::{i}(c, *a);\n}}\n")
        else:
            out.append(f"  handlers::{i}(c);\n}}\n")
    out.append("\nusing Run = void (*)(ShellCall&);\n")
    out.append(f"constexpr Run kRun[{len(commands)}] = {{\n")
    for c in commands:
        run = f"run_{shell_id(c['name'])}" if c["runs"] == "ui" else "forward_to_desktop"
        out.append(f"    {run},\n")
    out.append("};\n\n}  // namespace\n\n")
    out.append("void GtkShell::Impl::shell_command(WindowRec& rec, Request& request) {\n"
               "  const ShellCommandRow* row = find_shell_command(request.cmd);\n"
               "  if (!row) {\n"
               "    core::log::debug(\"zindo_shell::gtk\", \"shell command not offered\",\n"
               "                     {{\"command\", request.cmd}});\n"
               "    return request.respond.err(command_not_found(request.cmd));\n"
               "  }\n"
               "  ShellCall c{*this, rec, request};\n"
               "  kRun[row - shell_command_table().data()](c);\n"
               "}\n\n}  // namespace zindo::shell\n")
    return "".join(out)


def shell_client(commands):
    out = [SHELL_NOTE.replace("// ", "// ", 1),
           "// Typed client for the shell's own commands: one function per command, named after\n"
           "// it (\"plugin:window|close\" is windowClose), each taking an object whose keys are the\n"
           "// command's argument keys. Which window may call which is decided by the desktop.\n",
           'import { Channel, invoke } from "./bridge";\n',
           'import type * as S from "./shell";\n\n']
    uses_channel = False
    for c in commands:
        fields, required = [], False
        for a in c.get("args", []):
            ts = a.get("ts") or SHELL_TYPES[a["type"]][1]
            uses_channel |= a["type"] == "channel"
            if a["type"] == "string" and not a.get("optional") and "default" not in a:
                fields.append(f"{a['key']}: {ts}")
                required = True
            elif a["type"] == "json":
                fields.append(f"{a['key']}?: {ts}")
            else:
                fields.append(f"{a['key']}?: {ts} | null")
        fn = camel(shell_id(c["name"]))
        answer = qualify(c["answer"], "S")
        if not fields:
            out.append(f'export const {fn} = () => invoke<{answer}>("{c["name"]}");\n')
            continue
        obj = "{ " + ", ".join(fields) + " }"
        if c.get("argsIn"):
            obj = f"{{ {c['argsIn']}: {obj} }}"
            required = True
        param = f"args: {obj}" + ("" if required else " = {}")
        out.append(f'export const {fn} = ({param}) => invoke<{answer}>("{c["name"]}", args);\n')
    text = "".join(out)
    if not uses_channel:
        text = text.replace("import { Channel, invoke }", "import { invoke }")
    return text


def main(argv):
    modes = ("--cpp", "--ts", "--shell-cpp", "--shell-ts")
    if len(argv) != 4 or argv[2] not in modes:
        fail("usage: commands_gen.py DECLARATION (--cpp OUTDIR | --ts FILE | --shell-cpp OUTDIR"
             " | --shell-ts FILE)")
    if argv[2] == "--shell-cpp":
        commands = load_shell(argv[1])
        out = os.path.join(argv[3], "shell")
        write(os.path.join(out, "command_args.hpp"), shell_args_header(commands))
        write(os.path.join(out, "command_table.cpp"), shell_table(commands))
        write(os.path.join(out, "gtk_command_handlers.hpp"), shell_handlers_header(commands))
        write(os.path.join(out, "gtk_command_dispatch.cpp"), shell_dispatch(commands))
        return
    if argv[2] == "--shell-ts":
        write(argv[3], shell_client(load_shell(argv[1])))
        return
    commands = load(argv[1])
    if argv[2] == "--cpp":
        write(os.path.join(argv[3], "desktop", "command_bodies.hpp"), header(commands))
        write(os.path.join(argv[3], "desktop", "command_table.cpp"), table(commands))
    else:
        write(argv[3], client(commands))


if __name__ == "__main__":
    main(sys.argv)
