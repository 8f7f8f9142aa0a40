#!/usr/bin/env bash
# Checks the database servers that scripts/test starts, through the
# variables it exports: PostgreSQL takes the kalvero user's password login
# (and only with that password), Redis answers PING. Without the variables,
# as under a bare ctest run, there is nothing to check: the test is skipped.
set -uo pipefail
skipped=77
for variable in POSTGRES_HOST POSTGRES_PORT POSTGRES_DB POSTGRES_USER POSTGRES_PASSWORD REDIS_URL; do
    if [[ -z ${!variable:-} ]]; then
        echo "$variable is not set: run scripts/test, or export the env file of scripts/services"
        exit $skipped
    fi
done
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# query PASSWORD SQL: one unaligned row from the configured database.
query() {
    PGPASSFILE=/dev/null PGPASSWORD=$1 PGCONNECT_TIMEOUT=10 psql -X -w -qtA -F ' ' -h "$POSTGRES_HOST" \
        -p "$POSTGRES_PORT" -U "$POSTGRES_USER" -d "$POSTGRES_DB" -c "$2" 2>&1
}

if out=$(query "$POSTGRES_PASSWORD" 'SELECT current_user, current_database()'); then
    [[ $out == "$POSTGRES_USER $POSTGRES_DB" ]] ||
        fail "logged in as '$out', expected '$POSTGRES_USER $POSTGRES_DB'"
else
    fail "PostgreSQL refused the configured login: $out"
fi

# A server that trusted every local client would pass the check above.
for wrong in "" "not-$POSTGRES_PASSWORD"; do
    if out=$(query "$wrong" 'SELECT 1'); then
        fail "PostgreSQL let in '$POSTGRES_USER' with the password '$wrong'"
    fi
done

if ! out=$(timeout 10 redis-cli -u "$REDIS_URL" PING 2>&1); then
    fail "redis-cli failed: $out"
elif [[ $out != PONG ]]; then
    fail "Redis answered PING with '$out'"
fi

if ((failures > 0)); then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "PostgreSQL and Redis answer"
