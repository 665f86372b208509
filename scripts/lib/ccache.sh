# Sourced by scripts/test and scripts/fuzz: when ccache is installed, sets `launcher` to the
# CMake options that compile through it, and adds to the user's sloppiness the two without
# which ccache does not cache files compiled with a precompiled header (for these builds
# alone, through the environment). No CCACHE_BASEDIR: it makes __FILE__ relative, and tests
# find their data files through it.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  sloppiness=${CCACHE_SLOPPINESS:-$(ccache --get-config sloppiness 2>/dev/null || true)}
  for s in pch_defines time_macros; do
    case ,$sloppiness, in
      *,$s,*) ;;
      *) sloppiness=${sloppiness:+$sloppiness,}$s ;;
    esac
  done
  export CCACHE_SLOPPINESS=$sloppiness
fi
