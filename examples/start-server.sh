#!/bin/sh
# Starts the game server with the demo recorder loaded.
#
# The library must be in the server's preload list when the server starts:
# it puts its detours in place as it is loaded. LD_PRELOAD is set for the
# server alone (exec), so that no other program on the way gets it.
#
# Adjust the three paths; from a source install the library is
# /usr/local/lib/svr/libsvr.so.
set -eu

SVR_LIB=${SVR_LIB:-/usr/lib/svr/libsvr.so}
SERVER_DIR=${SERVER_DIR:-/srv/game}
HOME_PATH=${HOME_PATH:-/srv/game/home}

if [ ! -r "$SVR_LIB" ]; then
  echo "$0: $SVR_LIB not found: the server would run without the recorder" >&2
  exit 1
fi

cd "$SERVER_DIR"
LD_PRELOAD="$SVR_LIB" exec ./server \
  +set fs_homepath "$HOME_PATH" +set fs_game etmain \
  +exec server.cfg +map harbor "$@"
