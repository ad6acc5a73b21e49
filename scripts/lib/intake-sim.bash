# The wait for a just-started intake simulator, shared by the demos and the soak run.
#   port=$(await_intake_sim PORT_FILE PID LOG WHO)
# Waits up to a minute for the simulator (process PID, output in LOG) to write its port into PORT_FILE and
# prints the port; when it ends first or never writes one, says so as WHO (and shows LOG) and exits 1.
await_intake_sim() {
  local port_file=$1 pid=$2 log=$3 who=$4
  for _ in $(seq 600); do
    [ -s "$port_file" ] && break
    if ! kill -0 "$pid" 2>/dev/null; then
      cat "$log" >&2
      echo "$who: the intake simulator did not start" >&2
      exit 1
    fi
    sleep 0.1
  done
  [ -s "$port_file" ] || { echo "$who: the intake simulator did not start listening" >&2; exit 1; }
  cat "$port_file"
}
