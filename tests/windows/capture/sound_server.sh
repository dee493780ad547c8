#!/bin/sh
# A private PulseAudio server for the Windows capture tests, run by ctest as a fixture:
#   sound_server.sh start|stop <folder>
# Its default source, the monitor of a sink that plays a 440 Hz sine, is the microphone. The
# tests reach it through PULSE_SERVER (unix:<folder>/native), which wine's PulseAudio driver
# reads.
set -eu
action=$1
dir=$2

stop() {
  for name in keeper pid; do
    if [ -f "$dir/$name" ]; then
      kill "$(cat "$dir/$name")" 2>/dev/null || true
      rm -f "$dir/$name"
    fi
  done
}

case $action in
stop)
  stop
  ;;
start)
  stop
  mkdir -p "$dir"
  chmod 700 "$dir"
  rm -f "$dir/native"
  cat >"$dir/server.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink sink_name=speakers rate=48000
load-module module-null-sink sink_name=micfeed rate=48000 channels=1
load-module module-sine sink=micfeed frequency=440
set-default-sink speakers
set-default-source micfeed.monitor
PA
  # Its own session, output to a file: ctest must not wait for it or its pipes. As root the
  # daemon makes its threads realtime under a 200 ms watchdog that kills it silently: no watchdog.
  echo 'rlimit-rttime = -1' >"$dir/daemon.conf"
  XDG_RUNTIME_DIR=$dir HOME=$dir PULSE_CONFIG=$dir/daemon.conf setsid pulseaudio -n -F "$dir/server.pa" \
    --exit-idle-time=-1 --daemonize=no --use-pid-file=no --disallow-exit \
    --log-target=stderr </dev/null >"$dir/server.log" 2>&1 &
  echo $! >"$dir/pid"
  # The server announces readiness nowhere: ask it until it answers (10 s at most).
  tries=0
  until PULSE_SERVER="unix:$dir/native" pactl info >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -gt 500 ] || ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
      echo "the test sound server did not start:" >&2
      cat "$dir/server.log" >&2
      stop
      exit 1
    fi
    sleep 0.02
  done
  # An idle null sink renders seconds ahead, and a new recording waits for that render to end
  # before its first data. One low-latency reader keeps the sink rendering in small steps.
  PULSE_SERVER="unix:$dir/native" setsid pacat --record --raw --device=micfeed.monitor \
    --latency-msec=10 </dev/null >/dev/null 2>>"$dir/server.log" &
  echo $! >"$dir/keeper"
  ;;
*)
  echo "usage: $0 start|stop <folder>" >&2
  exit 2
  ;;
esac
