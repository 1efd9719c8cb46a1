"""The hardening of a systemd unit, applied by hand to a process started without systemd (the tests cannot run
a service manager): what a seccomp filter, the capability bounding set, set*id and the umask can reproduce is
reproduced, so the installed collector meets the same refusals it meets under systemd.

Reproduced (sandbox(...) returns a preexec_fn for subprocess):
  User=, Group=               when run as root: the process runs as the user `nobody` (the unit's user need not
                              exist here); the caller hands the state directory to that user, as systemd does
  NoNewPrivileges=            PR_SET_NO_NEW_PRIVS
  CapabilityBoundingSet=      every capability outside the set is dropped from the bounding set (root only)
  UMask=, LimitNOFILE=        umask(2), setrlimit(2)
  SystemCallFilter=, SystemCallErrorNumber=
                              a seccomp filter allowing the named groups and calls (expanded with
                              `systemd-analyze syscall-filter`), every other call failing with the error number
                              (or killing the process without one), as systemd does
  MemoryDenyWriteExecute=     mmap with PROT_WRITE|PROT_EXEC, mprotect/pkey_mprotect adding PROT_EXEC and shmat
                              with SHM_EXEC fail with EPERM
  RestrictAddressFamilies=    socket(2) of another family fails with EAFNOSUPPORT
  LockPersonality=            personality(2) other than a query or PER_LINUX fails with EPERM
  RestrictNamespaces=         unshare/clone with a namespace flag and setns fail with EPERM, clone3 with ENOSYS
                              (systemd cannot look into clone3's arguments; the C library falls back to clone)
Only checked in the unit file (they need a mount namespace or the service manager): every setting listed in
STATIC_ONLY.
The filter is built for x86-64 only; elsewhere sandbox() raises unittest.SkipTest."""

import ctypes
import os
import platform
import pwd
import re
import resource
import shutil
import struct
import subprocess
import unittest

REPRODUCED = {"User", "Group", "NoNewPrivileges", "CapabilityBoundingSet", "UMask", "LimitNOFILE",
              "SystemCallFilter", "SystemCallErrorNumber", "MemoryDenyWriteExecute", "RestrictAddressFamilies",
              "LockPersonality", "RestrictNamespaces"}
# Settings that describe the process rather than confine it, reproduced by the caller: the environment, the
# command lines, the notify socket, the state directory handed to the user, the stop signal.
RUN_BY_CALLER = {"Type", "NotifyAccess", "Environment", "StateDirectory", "StateDirectoryMode", "ExecStart",
                 "ExecReload", "KillSignal"}
# Checked in the unit file only: mount namespaces and the manager's own timers and restarts.
STATIC_ONLY = {"ProtectSystem", "ProtectHome", "PrivateTmp", "PrivateDevices", "ProtectKernelTunables",
               "ProtectKernelModules", "ProtectKernelLogs", "ProtectControlGroups", "TimeoutStopSec", "Restart",
               "RestartSec", "RestartPreventExitStatus"}

AUDIT_ARCH_X86_64 = 0xC000003E
X32_SYSCALL_BIT = 0x40000000
RET_KILL_PROCESS = 0x80000000
RET_ERRNO = 0x00050000
RET_ALLOW = 0x7FFF0000
# struct seccomp_data: nr, arch, instruction pointer, args[6] (the low half of each argument on x86-64).
NR, ARCH = 0, 4


def ARG(i):
    return 16 + 8 * i


LD_ABS, JEQ, JGE, JSET, AND, RET = 0x20, 0x15, 0x35, 0x45, 0x54, 0x06
PROT_WRITE, PROT_EXEC, SHM_EXEC = 0x2, 0x4, 0o100000
NAMESPACE_FLAGS = 0x00020000 | 0x02000000 | 0x04000000 | 0x08000000 | 0x10000000 | 0x20000000 | 0x40000000
FAMILIES = {"AF_UNIX": 1, "AF_LOCAL": 1, "AF_INET": 2, "AF_INET6": 10, "AF_NETLINK": 16, "AF_PACKET": 17}
ERRNOS = {"EPERM": 1, "EACCES": 13, "ENOSYS": 38, "EAFNOSUPPORT": 97}
PR_CAPBSET_DROP, PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 24, 38, 22, 2
CAPABILITIES = ["CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_DAC_READ_SEARCH", "CAP_FOWNER", "CAP_FSETID", "CAP_KILL",
                "CAP_SETGID", "CAP_SETUID", "CAP_SETPCAP", "CAP_LINUX_IMMUTABLE", "CAP_NET_BIND_SERVICE",
                "CAP_NET_BROADCAST", "CAP_NET_ADMIN", "CAP_NET_RAW", "CAP_IPC_LOCK", "CAP_IPC_OWNER",
                "CAP_SYS_MODULE", "CAP_SYS_RAWIO", "CAP_SYS_CHROOT", "CAP_SYS_PTRACE", "CAP_SYS_PACCT",
                "CAP_SYS_ADMIN", "CAP_SYS_BOOT", "CAP_SYS_NICE", "CAP_SYS_RESOURCE", "CAP_SYS_TIME",
                "CAP_SYS_TTY_CONFIG", "CAP_MKNOD", "CAP_LEASE", "CAP_AUDIT_WRITE", "CAP_AUDIT_CONTROL",
                "CAP_SETFCAP", "CAP_MAC_OVERRIDE", "CAP_MAC_ADMIN", "CAP_SYSLOG", "CAP_WAKE_ALARM",
                "CAP_BLOCK_SUSPEND", "CAP_AUDIT_READ", "CAP_PERFMON", "CAP_BPF", "CAP_CHECKPOINT_RESTORE"]


def syscall_numbers():
    """x86-64 system call names and numbers from the kernel headers."""
    numbers = {}
    with open("/usr/include/x86_64-linux-gnu/asm/unistd_64.h") as f:
        for match in re.finditer(r"#define __NR_(\w+) (\d+)", f.read()):
            numbers[match.group(1)] = int(match.group(2))
    return numbers


def syscall_groups():
    """systemd's system call groups ("@name" -> members, groups unexpanded)."""
    if shutil.which("systemd-analyze") is None:
        raise unittest.SkipTest("systemd-analyze is not installed")
    text = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True,
                          check=True).stdout
    groups, current = {}, None
    for line in text.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())
    return groups


def expand(names, groups):
    calls, todo, seen = set(), list(names), set()
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        if name.startswith("@"):
            todo.extend(groups[name])
        else:
            calls.add(name)
    return calls


def allowed_calls(filters):
    """The calls a list of SystemCallFilter= values allows: the first value is an allow list (systemd adds
    @default to it), a later one adds to it, or takes away when it starts with "~"."""
    if not filters or filters[0].startswith("~"):
        raise unittest.SkipTest("only a SystemCallFilter= that starts with an allow list is reproduced")
    groups = syscall_groups()
    allowed = expand(["@default"], groups)
    for value in filters:
        names = expand(value.lstrip("~").split(), groups)
        allowed = allowed - names if value.startswith("~") else allowed | names
    return allowed


def ins(code, k=0, jt=0, jf=0):
    return struct.pack("=HBBI", code, jt, jf, k)


def check(nr, body):
    """A block that runs `body` for system call `nr` and leaves the number loaded for what follows."""
    body = body + [ins(LD_ABS, NR)]
    return [ins(JEQ, nr, 0, len(body))] + body


def build_filter(settings):
    numbers = syscall_numbers()
    error = settings.get("SystemCallErrorNumber", [""])[-1]
    deny = RET_ERRNO | ERRNOS[error] if error else RET_KILL_PROCESS
    eperm = RET_ERRNO | ERRNOS["EPERM"]
    program = [ins(LD_ABS, ARCH), ins(JEQ, AUDIT_ARCH_X86_64, 1, 0), ins(RET, deny), ins(LD_ABS, NR),
               ins(JGE, X32_SYSCALL_BIT, 0, 1), ins(RET, deny)]
    if settings.get("MemoryDenyWriteExecute") == ["yes"]:
        program += check(numbers["mmap"], [ins(LD_ABS, ARG(2)), ins(AND, PROT_WRITE | PROT_EXEC),
                                           ins(JEQ, PROT_WRITE | PROT_EXEC, 0, 1), ins(RET, eperm)])
        for name in ["mprotect", "pkey_mprotect"]:
            program += check(numbers[name], [ins(LD_ABS, ARG(2)), ins(JSET, PROT_EXEC, 0, 1), ins(RET, eperm)])
        program += check(numbers["shmat"], [ins(LD_ABS, ARG(2)), ins(JSET, SHM_EXEC, 0, 1), ins(RET, eperm)])
    if "RestrictAddressFamilies" in settings:
        families = sorted({FAMILIES[name] for value in settings["RestrictAddressFamilies"]
                           for name in value.split()})
        body = [ins(LD_ABS, ARG(0))]
        body += [ins(JEQ, family, len(families) - i, 0) for i, family in enumerate(families)]
        body += [ins(RET, RET_ERRNO | ERRNOS["EAFNOSUPPORT"])]
        program += check(numbers["socket"], body)
    if settings.get("LockPersonality") == ["yes"]:
        program += check(numbers["personality"], [ins(LD_ABS, ARG(0)), ins(JEQ, 0, 2, 0),
                                                  ins(JEQ, 0xFFFFFFFF, 1, 0), ins(RET, eperm)])
    if settings.get("RestrictNamespaces") == ["yes"]:
        for name in ["unshare", "clone"]:
            program += check(numbers[name], [ins(LD_ABS, ARG(0)), ins(JSET, NAMESPACE_FLAGS, 0, 1),
                                             ins(RET, eperm)])
        program += check(numbers["setns"], [ins(RET, eperm)])
        program += check(numbers["clone3"], [ins(RET, RET_ERRNO | ERRNOS["ENOSYS"])])
    if "SystemCallFilter" in settings:
        for name in sorted(allowed_calls(settings["SystemCallFilter"])):
            if name in numbers:
                program += [ins(JEQ, numbers[name], 0, 1), ins(RET, RET_ALLOW)]
        program += [ins(RET, deny)]
    else:
        program += [ins(RET, RET_ALLOW)]
    return b"".join(program)


class SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]


def sandbox(settings):
    """A preexec_fn that confines the child as the unit's [Service] settings say (see the module's text)."""
    if platform.machine() != "x86_64":
        raise unittest.SkipTest("the system call filter is built for x86-64 only")
    libc = ctypes.CDLL(None, use_errno=True)
    code = build_filter(settings)
    buffer = ctypes.create_string_buffer(code, len(code))
    program = SockFprog(len(code) // 8, ctypes.cast(buffer, ctypes.c_void_p))
    keep = set()
    for value in settings.get("CapabilityBoundingSet", []):
        keep = set(value.split()) if value else set()
    with open("/proc/sys/kernel/cap_last_cap") as f:
        last_cap = int(f.read())
    umask = int(settings["UMask"][-1], 8) if "UMask" in settings else None
    files = int(settings["LimitNOFILE"][-1]) if "LimitNOFILE" in settings else None
    root = os.geteuid() == 0
    user = pwd.getpwnam("nobody") if root and "User" in settings else None

    def prctl(*args):
        if libc.prctl(*[ctypes.c_ulong(a) if isinstance(a, int) else a for a in args]) != 0:
            raise OSError(ctypes.get_errno(), f"prctl{args[:2]}")

    def confine():
        if umask is not None:
            os.umask(umask)
        if files is not None:
            try:
                resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))
            except (ValueError, OSError):  # above the hard limit this machine allows: as much as it allows
                hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
                resource.setrlimit(resource.RLIMIT_NOFILE, (min(files, hard), min(files, hard)))
        if root and "CapabilityBoundingSet" in settings:
            for number in range(last_cap + 1):
                name = CAPABILITIES[number] if number < len(CAPABILITIES) else None
                if name not in keep:
                    prctl(PR_CAPBSET_DROP, number, 0, 0, 0)
        if user is not None:
            os.setgroups([])
            os.setresgid(user.pw_gid, user.pw_gid, user.pw_gid)
            os.setresuid(user.pw_uid, user.pw_uid, user.pw_uid)
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0)
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.addressof(program), 0, 0)

    return confine, user
