# Sourced by the session scripts beside it: makes a temporary folder named
# after $folder_name the current folder and removes it when the script
# ends. The scripts give vellum by absolute path (CTest does).
dir=$(mktemp -d "${TMPDIR:-/tmp}/vellum-$folder_name-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
