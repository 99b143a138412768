#!/bin/sh
# The Go module's unit tests (ctest go_unit), run in go/: the code as gofmt
# writes it, go vet with and without the end-to-end tests, then go test.
#   unit.sh GO
set -eu
go=$1
unformatted=$("$("$go" env GOROOT)/bin/gofmt" -l . ../scripts/package_check.go)
if [ -n "$unformatted" ]; then
  echo "not as gofmt writes them: $unformatted" >&2
  exit 1
fi
"$go" vet ./...
"$go" vet -tags e2e ./...
"$go" test -count=1 ./...
