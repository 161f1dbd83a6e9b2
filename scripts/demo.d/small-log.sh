# Sourced by scripts/demo: an outside program written in C loads the logging library zellog.so,
# logs a line to its file log and reports two error events through the service platform.
echo "== An outside program logs and reports errors through zellog.so"
if [ "$(id -u)" = 0 ]; then
    "$BUILD/tests/libs/logging/zellog-client" "$BUILD/src/libs/logging/zellog.so"
    echo "its file log:"
    find "$MACHINE" -path '*ZelLogClient*' -name '*.log' -exec iconv -f UTF-16LE -t UTF-8 {} \;
    echo "its error events in the service platform's outbox:"
    grep '"AppDomainName":"ZEL"' "$MACHINE/marl/outbox.jsonl" || echo "(none)"
else
    echo "(the service platform is registered by root only)"
fi
