# Sourced by the build and test scripts. ccache's settings for this clone:
# - paths under the clone's parent folder are hashed relative to the build folder, and the build
#   folder itself is not hashed (-g writes it into the objects, which then name the folder of
#   the build that filled the cache): a fresh clone elsewhere on the machine, as CI makes one,
#   reuses the objects the machine has already compiled.
# Settings given by the caller are kept.
kv_clone_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$kv_clone_root")}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
unset kv_clone_root
