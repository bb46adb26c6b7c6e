#!/bin/sh
# Starts the game server with the demo recorder loaded; svr-server.service
# runs it, and so can a shell.
#
# The library must be in the server's preload list when the server starts:
# it puts its detours in place as it is loaded. LD_PRELOAD is set for the
# server alone (exec), so that no other program on the way gets it.
#
# Settings (the environment):
#   SVR_LIB     the recorder
#   SERVER_DIR  the server's folder, holding ./server
#   HOME_PATH   its fs_homepath: demos go to HOME_PATH/GAME/demos/
#   GAME        its fs_game
#   CONFIG      the configuration it runs at start-up (see server.cfg)
#   MAP         the first map
# Further arguments go to the server.
set -eu

SVR_LIB=${SVR_LIB:-/usr/lib/svr/libsvr.so}
SERVER_DIR=${SERVER_DIR:-/srv/game}
HOME_PATH=${HOME_PATH:-/srv/game/home}
GAME=${GAME:-etmain}
CONFIG=${CONFIG:-server.cfg}
MAP=${MAP:-harbor}

if [ ! -r "$SVR_LIB" ]; then
  echo "$0: $SVR_LIB not found: the server would run without the recorder" >&2
  exit 1
fi

cd "$SERVER_DIR"
LD_PRELOAD="$SVR_LIB" exec ./server \
  +set fs_homepath "$HOME_PATH" +set fs_game "$GAME" \
  +exec "$CONFIG" +map "$MAP" "$@"
