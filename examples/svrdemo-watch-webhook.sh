#!/bin/sh
# Posts one event of `svrdemo watch --exec` to a chat webhook: a demo
# started, marked (a player's report), finished, cut short or repaired.
# svrdemo watch runs it once an event, with the event as JSON on standard
# input; svrdemo-watch.service starts the watch. The webhook's address is a
# secret: it comes from the environment (WEBHOOK_URL, set in
#   systemctl edit svrdemo-watch.service
#     [Service]
#     Environment=WEBHOOK_URL=https://chat.example/hooks/...
# ), never from the command line, where every user sees it.
# Needs curl and jq. EVENTS: the events to post (default "marked cut short").
set -eu

: "${WEBHOOK_URL:?set WEBHOOK_URL to the chat webhook}"
EVENTS=${EVENTS:-"marked cut short repaired"}

event=$(cat)
kind=$(printf '%s' "$event" | jq -r '.event')
case " $EVENTS " in
*" $kind "*) ;;
*) exit 0 ;;
esac

# The message as the chat shows it; jq writes every text (player names and
# marks are the players' own) as JSON, so nothing in them changes the request.
printf '%s' "$event" |
  jq -c '{text: ("demo " + .event + ": " + .file
                 + (if .clean_player then " (" + .clean_player + " on " + .map + ")" else "" end)
                 + (if .mark then ": " + .mark else "" end))}' |
  curl --silent --show-error --fail --max-time 5 --proto '=http,https' \
    -H 'Content-Type: application/json' --data-binary @- "$WEBHOOK_URL" >/dev/null
