# The machine's own Debian archive as its apt sources name it, for the CI scripts that fetch from
# Debian (sourced, not run). No address is written here: a machine without a Debian entry fails.

debian_keyring=/usr/share/keyrings/debian-archive-keyring.gpg

# Prints the URI of the archive that serves this machine's own Debian release: the entry of type
# deb for its codename, read through apt itself so that either format of the sources counts (a
# security or updates suite, or a third party's repository, never matches the bare codename).
# Fails with a message saying what is missing.
debian_archive() {
  local id="" codename="" uri=""
  if [[ -r /etc/os-release ]]; then
    id=$(. /etc/os-release && echo "${ID:-}")
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  fi
  if [[ $id != debian || -z $codename ]]; then
    echo "no Debian archive: this machine is not a Debian release with a codename" \
      "(/etc/os-release says ID=${id:-nothing}, VERSION_CODENAME=${codename:-nothing})" >&2
    return 1
  fi
  uri=$(apt-get indextargets --no-release-info --format '$(TARGET_OF) $(RELEASE) $(REPO_URI)' \
    2>/dev/null | awk -v suite="$codename" '$1 == "deb" && $2 == suite { print $3; exit }') || true
  if [[ -z $uri ]]; then
    echo "no Debian archive in this machine's apt sources: no entry of type deb for $codename in" \
      "/etc/apt/sources.list or /etc/apt/sources.list.d/ (add one for Debian's archive or a mirror)" >&2
    return 1
  fi
  if [[ ! -r $debian_keyring ]]; then
    echo "no Debian archive keyring at $debian_keyring (apt-get install debian-archive-keyring)" >&2
    return 1
  fi
  echo "${uri%/}"
}
