#!/usr/bin/env bash
# Fuzzes the SCPI command language alone; scripts/fuzz.sh fuzzes every reader of outside input.
#   scripts/fuzz-scpi.sh [SECONDS]        e.g. scripts/fuzz-scpi.sh 3600 for an hour
set -eu
exec "$(dirname "$0")/fuzz.sh" "${1:-20}" scpi
