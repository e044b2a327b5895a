#!/usr/bin/env bash
# Starts the local PostgreSQL 15 cluster and makes the test role and database.
# Prints the connection address for TOVRANE_TEST_DATABASE_URL; prints nothing when no
# server is installed (the database tests then skip).
set -uo pipefail
command -v pg_ctlcluster >/dev/null || exit 0
ver=$(ls /etc/postgresql 2>/dev/null | sort -n | tail -1)
[ -n "$ver" ] || exit 0
pg_ctlcluster "$ver" main start >/dev/null 2>&1 || true
for _ in $(seq 1 30); do
  pg_isready -q -h 127.0.0.1 -p 5432 && break
  sleep 0.5
done
pg_isready -q -h 127.0.0.1 -p 5432 || exit 0
as_pg() { if [ "$(id -u)" = "0" ]; then su postgres -c "$1"; else sudo -u postgres sh -c "$1"; fi; }
as_pg "psql -qtAc \"SELECT 1 FROM pg_roles WHERE rolname='tovrane'\"" | grep -q 1 ||
  as_pg "psql -qc \"CREATE ROLE tovrane LOGIN PASSWORD 'tovrane' CREATEDB\"" >/dev/null
as_pg "psql -qtAc \"SELECT 1 FROM pg_database WHERE datname='tovrane_test'\"" | grep -q 1 ||
  as_pg "psql -qc \"CREATE DATABASE tovrane_test OWNER tovrane\"" >/dev/null
echo "postgresql://tovrane:tovrane@127.0.0.1:5432/tovrane_test"
