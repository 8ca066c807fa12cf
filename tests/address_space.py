"""The start of a child script that limits its own address space."""

# Defines limit_address_space(extra): from then on the process may map `extra` bytes beyond what
# it has mapped already, so that a call gets far before an allocation fails.
LIMIT_ADDRESS_SPACE = """
import resource

def limit_address_space(extra):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                limit = int(line.split()[1]) * 1024 + extra
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
"""
