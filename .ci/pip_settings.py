"""Carries this machine's pip settings into a root, so that pip there reaches the same indices.

    python3 .ci/pip_settings.py CONFIG_FILE

Reads the settings as pip itself merges them (`pip config list`: every configuration file and the
PIP_* variables), writes the files' part to CONFIG_FILE for the root's pip, and prints one line
per thing the caller must carry over:
    env NAME=VALUE   a setting that comes from the environment, to set again in the root
    bind PATH        a host file or folder the settings name (a local index, a certificate
                     bundle, a constraints file), to bind read-only at the same path
"""

import ast
import os
import subprocess
import sys
import urllib.parse

# A local index's pages link to the files beside the index folder (../../files/...), so the
# folder that holds the index goes along, not only the index.
INDEX_KEYS = {"index-url", "extra-index-url"}
# Not carried: the file the environment names is already merged into the listing, and the
# cache would be a read-only host folder in the root.
SKIPPED_KEYS = {"config-file", "cache-dir"}


def host_settings():
    listing = subprocess.run(
        [sys.executable, "-m", "pip", "config", "list"],
        capture_output=True, text=True, check=True,
    ).stdout
    for line in listing.splitlines():
        name, sep, value = line.partition("=")
        section, dot, key = name.rpartition(".")
        if sep and dot and key not in SKIPPED_KEYS:
            yield section, key, ast.literal_eval(value)


def host_paths(key, value):
    for word in value.split():
        if word.startswith("file:"):
            path = urllib.parse.unquote(urllib.parse.urlsplit(word).path)
            if key in INDEX_KEYS:
                path = os.path.dirname(path.rstrip("/"))
        elif word.startswith("/"):
            path = word
        else:
            continue
        path = os.path.normpath(path)
        if path != "/" and "\n" not in path and os.path.exists(path):
            yield path


def outermost(paths):
    """The paths with every one that lies inside another left out."""
    kept = []
    for path in sorted(set(paths)):
        if not any(path == outer or path.startswith(outer + "/") for outer in kept):
            kept.append(path)
    return kept


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sections, env, paths = {}, {}, []
    for section, key, value in host_settings():
        paths.extend(host_paths(key, value))
        if section == ":env:":
            env["PIP_" + key.upper().replace("-", "_")] = " ".join(value.split())
        else:
            sections.setdefault(section, {})[key] = value
    with open(sys.argv[1], "w", encoding="utf-8") as config:
        for section, values in sections.items():
            config.write(f"[{section}]\n")
            for key, value in values.items():
                # A value of several lines continues on indented lines.
                config.write(f"{key} = {value.strip().replace(chr(10), chr(10) + '    ')}\n")
    for name, value in env.items():
        print(f"env {name}={value}")
    for path in outermost(paths):
        print(f"bind {path}")


if __name__ == "__main__":
    main()
