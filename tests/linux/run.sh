#!/usr/bin/env bash
# The Linux desktop client, end to end, with the real programs:
#  - `textsnap send` against a pinleaf-server of our own on loopback, every
#    exit status (stored, bad input, cannot log in, refused, unreachable,
#    kept in the outbox);
#  - the tray client on a private Xvfb display inside its own D-Bus session
#    (dbus-run-session), with an XEmbed tray (trayer) and a recording
#    notification service (notifications.py): text typed into a GTK program
#    (zenity), selected, the hotkey pressed with xdotool; the note arrives
#    byte for byte, the notifications carry the snap's titles; `--snap`
#    snaps through the running instance, a second start leaves it alone; the
#    tray menu opens the settings window, OK saves ini.ini, Quit ends it;
#    with the service away, `send` hands its note to the running client, or
#    keeps it in the outbox while none runs, and the client delivers it once
#    the service is back; a hotkey another X client holds and a Wayland
#    session are each reported in a notification;
#  - the keyring (gnome-keyring-daemon in a D-Bus session of its own): the
#    password kept there; `textsnap pair` approved in headless chromium
#    (approve.py), send with the token, revoked, paired again, forgotten; the
#    tray client on Xvfb pairing from its menu, its snaps sent with the token,
#    kept while revoked and delivered once paired again;
#  - the Debian packages, unpacked into a scratch root.
# Needs the linux preset built (build/linux). Screenshots go to
# build/linux/desktop-test/. Prints "linux: N passed, N failed" last.
# Checks and waits call their functions by name (check NAME FUNCTION, wait_for
# N FUNCTION, trap), which shellcheck takes for unreachable code.
# shellcheck disable=SC2317
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export LC_ALL=C.UTF-8
source "$root/scripts/checks.sh"
use_linux_build desktop-test
hex_of() { printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n' | tr a-f A-F; }

source "$root/scripts/wine-snap.sh"  # the server and database helpers

# ---- the keyring part runs inside a D-Bus session of its own ------------------
# A gnome-keyring-daemon on that bus, its keyring unlocked with a password of
# the test's, holds what the platform's keyring front stores.
if [ "${1:-}" = "--keyring" ]; then
  probe=$build/tests/linux/secret-probe
  export HOME=$work/keyring XDG_DATA_HOME=$work/keyring/data XDG_RUNTIME_DIR=$work/keyring/run
  rm -rf "$HOME"; mkdir -p "$XDG_DATA_HOME"; mkdir -m 700 "$XDG_RUNTIME_DIR"
  printf 'keyring password' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1
  service=http://localhost:8660/pinleaf2 user=鍵-user secret=$'p&ss w= 秘密 \\ 100%'
  stored() { printf '%s' "$secret" | "$probe" store "$service" "$user"; }
  check "the keyring front stores a secret in the session's keyring" stored
  check "secret-tool finds it under service=URL and user=ID" \
    test "$(secret-tool lookup service "$service" user "$user")" = "$secret"
  check "the front loads it back byte for byte" test "$("$probe" load "$service" "$user")" = "$secret"
  check "another user ID finds nothing" test "$("$probe" load "$service" someone-else; echo $?)" = 1
  check "another service URL finds nothing" test "$("$probe" load http://elsewhere/p "$user"; echo $?)" = 1
  secret=second
  check "storing again replaces it" stored
  check "... and secret-tool finds the new one" test "$(secret-tool lookup service "$service" user "$user")" = second
  check "erasing it" "$probe" erase "$service" "$user"
  check "... leaves nothing for secret-tool" test -z "$(secret-tool lookup service "$service" user "$user")"
  check "... and the front says not found" test "$("$probe" load "$service" "$user"; echo $?)" = 1

  # The client's password in the keyring only: textsnap send signs in with it.
  export XDG_CONFIG_HOME=$work/keyring/config
  ini=$XDG_CONFIG_HOME/textsnap/ini.ini kdb=$work/keyring/pinleaf.db kuser=鍵-user kpassword=$'p&ss w= 秘密 \\ 100%'
  (umask 077; printf '%s\n' "$kpassword" >"$work/keyring/password")
  check "keyring: pinleaf-server starts" snap_start_server "$server" "$kdb" "$work/keyring" --add-user "$kuser" \
    --password-file "$work/keyring/password"
  mkdir -p "$(dirname "$ini")"
  python3 "$root/scripts/write-ini.py" "$ini" --codepage utf-8 --url "$snap_url" --id "$kuser" --password ''
  printf '%s' "$kpassword" | secret-tool store --label "text snap test" service "$snap_url" user "$kuser"
  check "... ini.ini holds no password" test -z "$(tr -d '\r' <"$ini" | sed -n 's/^ini_online_pass=//p')"
  sends() { printf 'kept in the keyring' | "$exe" send >"$work/keyring/send.out" 2>&1; }
  check "... textsnap send signs in with the keyring's password" sends
  check "... and the note is stored" test "$(snap_last_note "$kdb" "$kuser")" = "kept in the keyring"

  # Pairing: `textsnap pair` prints the code and the page; the owner opens the
  # page in headless chromium, signs in there and approves (approve.py). Then
  # send needs no password, and a token revoked on the service keeps the note
  # until the device is paired again. The later approvals and the revocation
  # go through the same forms with curl, signed in as a browser would be.
  export XDG_CONFIG_HOME=$work/keyring/paired
  ini=$XDG_CONFIG_HOME/textsnap/ini.ini jar=$work/keyring/owner.cookies
  mkdir -p "$(dirname "$ini")"
  python3 "$root/scripts/write-ini.py" "$ini" --codepage utf-8 --url "$snap_url" --id '' --password ''
  owner_signs_in() {
    rm -f "$jar"
    curl -fsS -c "$jar" -b "$jar" -o /dev/null --data-urlencode "data[User][username]=$kuser" \
      --data-urlencode "data[User][password]=$kpassword" "$snap_url/users/login"
  }
  form_token() { sed -n 's/.*name="token" value="\([0-9a-f]\{64\}\)".*/\1/p' | head -1; }
  decide() {  # page address, approve or deny
    local page token code
    page=$(curl -fsS -c "$jar" -b "$jar" "$1") || return 1
    token=$(printf '%s' "$page" | form_token)
    code=$(printf '%s' "$page" | sed -n 's/.*name="user_code" value="\([A-Z]*\)".*/\1/p' | head -1)
    [ -n "$token" ] && [ -n "$code" ] || return 1
    curl -fsS -c "$jar" -b "$jar" --data "token=$token&user_code=$code&decision=$2" "$snap_url/device" |
      grep -q "text snap on $(hostname)"
  }
  start_pair() {
    rm -f "$work/keyring/pair.status" "$work/keyring/pair.out"  # not the page of the pairing before
    (timeout 120 "$exe" pair --no-browser >"$work/keyring/pair.out" 2>&1; echo $? >"$work/keyring/pair.status") &
  }
  pair_page() { sed -n 's|^  \(http://.*/device?user_code=[A-Z-]*\)$|\1|p' "$work/keyring/pair.out"; }
  pair_shown() { [ -n "$(pair_page)" ]; }
  pair_ended() { [ -s "$work/keyring/pair.status" ]; }
  pair_status() { cat "$work/keyring/pair.status"; }
  pair_code() { sed -n 's/^To pair this device, approve the code \([A-Z]\{4\}-[A-Z]\{4\}\) at$/\1/p' "$work/keyring/pair.out"; }
  in_chromium() {  # page, code, approve.py options...: the owner decides in the browser
    /usr/bin/python3 "$root/tests/linux/approve.py" "$1" --code "$2" --user "$kuser" \
      --password-file "$work/keyring/password" --device "text snap on $(hostname)" "${@:3}" >>"$work/keyring/approve.out" 2>&1
  }
  start_pair
  check "pair: textsnap pair prints the code's page" wait_for 20 pair_shown
  check "... the owner opens it in chromium, signs in on the page and approves the code shown" \
    in_chromium "$(pair_page)" "$(pair_code)" --screenshot "$work/keyring/approved.png"
  check "... textsnap pair ends within two polls" wait_for 15 pair_ended
  check "... with status 0, saying paired" test "$(pair_status)" = 0
  check "... (printed)" grep -qx paired "$work/keyring/pair.out"
  check "... ini.ini holds neither a password nor a token" \
    test -z "$(tr -d '\r' <"$ini" | sed -n 's/^ini_online_\(pass\|token\)\(_protected\)\?=\(..*\)/\3/p')"
  check "... the token is in the keyring" test -n "$(secret-tool lookup service "$snap_url device token")"
  check "... and no password is" test -z "$(secret-tool lookup service "$snap_url" user '')"
  logins=$(snap_requests "$work/keyring" "POST /pinleaf2/users/login")
  paired_send() { printf '%s' "$1" | "$exe" send >"$work/keyring/send.out" 2>&1; echo $?; }
  check "... send with the token: status 0" test "$(paired_send 'sent by a paired device')" = 0
  check "... the note is stored" test "$(snap_last_note "$kdb" "$kuser")" = "sent by a paired device"
  check "... with no sign-in" test "$(snap_requests "$work/keyring" "POST /pinleaf2/users/login")" = "$logins"
  revoke_all() {
    local page token id
    page=$(curl -fsS -c "$jar" -b "$jar" "$snap_url/tokens") || return 1
    token=$(printf '%s' "$page" | form_token)
    for id in $(printf '%s' "$page" | sed -n 's/.*name="id" value="\([0-9]*\)".*/\1/p'); do
      curl -fsS -c "$jar" -b "$jar" -o /dev/null --data "token=$token&id=$id" "$snap_url/tokens/revoke" || return 1
    done
  }
  check "the owner signs in with curl for what follows" owner_signs_in
  check "... the token is listed on the tokens page" \
    bash -c "curl -fsS -b '$jar' '$snap_url/tokens' | grep -q 'text snap on $(hostname)'"
  check "revoked on the tokens page" revoke_all
  check "... the next send: status 2" test "$(paired_send 'sent after the revocation')" = 2
  check "... saying to pair again, the note kept" \
    grep -q "pair again; the note is kept to be sent later" "$work/keyring/send.out"
  check "... in outbox.dat" grep -qF "sent after the revocation" "$XDG_CONFIG_HOME/textsnap/outbox.dat"
  # Pairs once more, the owner deciding (approve or deny); textsnap pair's status.
  pairs_again() { start_pair && wait_for 20 pair_shown && decide "$(pair_page)" "$1" && wait_for 15 pair_ended; }
  check "paired again: the owner approves" pairs_again approve
  check "... textsnap pair: status 0" test "$(pair_status)" = 0
  check "... send with the new token: status 0" test "$(paired_send 'sent after pairing again')" = 0
  check "a pairing the owner denies" pairs_again deny
  check "... textsnap pair: status 2" test "$(pair_status)" = 2
  check "... and the token of before still sends" test "$(paired_send 'still paired')" = 0
  check "pair --forget revokes the token on the service" "$exe" pair --forget
  check "... and drops it from the keyring" test -z "$(secret-tool lookup service "$snap_url device token")"
  check "... then send cannot log in: status 2" test "$(paired_send 'no longer paired')" = 2

  # The tray client on a display of its own, its icon in an XEmbed tray
  # (trayer), pairs from its menu: Pair with the service... is the entry above
  # the separator before Quit (Forget this pairing comes between while paired).
  # The browser it opens is a stand-in that notes the address; the test
  # approves there. Its notes then go with the token; revoked, they are kept;
  # paired again from the menu, they go out once.
  xvfb_pid='' rec_pid='' tray_pid='' app_pid='' clip_pid=''
  cleanup() {
    for p in $app_pid $clip_pid $tray_pid $rec_pid $xvfb_pid; do kill "$p" 2>/dev/null; done
    snap_stop_server
    wait 2>/dev/null
  }
  trap cleanup EXIT
  check "tray: Xvfb starts" start_xvfb
  export XDG_SESSION_TYPE=x11 GDK_BACKEND=x11 NO_AT_BRIDGE=1 XDG_CONFIG_HOME=$work/keyring/tray
  ini=$XDG_CONFIG_HOME/textsnap/ini.ini notes=$work/keyring/notifications.jsonl opened=$work/keyring/opened.txt
  mkdir -p "$(dirname "$ini")" "$XDG_DATA_HOME/applications"
  : >"$notes"; : >"$opened"
  cat >"$work/keyring/browser" <<EOF
#!/bin/sh
printf '%s\n' "\$1" >>"$opened"
EOF
  chmod +x "$work/keyring/browser"
  printf '[Desktop Entry]\nType=Application\nName=test browser\nExec=%s %%u\nMimeType=x-scheme-handler/http;\n' \
    "$work/keyring/browser" >"$XDG_DATA_HOME/applications/test-browser.desktop"
  printf '[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n' >"$XDG_CONFIG_HOME/mimeapps.list"
  python3 "$root/scripts/write-ini.py" "$ini" --codepage utf-8 --url "$snap_url" --id '' --password '' --autocopy 0
  printf 'outbox_retry=2\r\n' >>"$ini"  # [setting] is the file's last section
  /usr/bin/python3 "$root/tests/linux/notifications.py" "$notes" >"$work/keyring/recorder.out" 2>&1 &
  rec_pid=$!
  check "... a notification service runs" wait_for 15 grep -q ready "$work/keyring/recorder.out"
  trayer --edge top --align right --widthtype request --height 24 --transparent false >/dev/null 2>&1 &
  tray_pid=$!
  sleep 1
  "$exe" >"$work/keyring/textsnap.log" 2>&1 &
  app_pid=$!
  icon_placed() {  # the note-coloured picture inside the tray; the icon's place
    local tray_win X Y WIDTH n
    timeout 10 import -window root "$work/keyring/tray.png" 2>/dev/null
    n=$(convert "$work/keyring/tray.png" -crop 200x30+824+0 +repage -fuzz 8% -fill red -opaque "#FFF7AB" txt:- |
        grep -ci "#FF0000")
    tray_win=$(xdotool search --classname '^panel$' 2>/dev/null | head -1)
    [ "${n:-0}" -gt 20 ] && [ -n "$tray_win" ] && eval "$(xdotool getwindowgeometry --shell "$tray_win" 2>/dev/null)" ||
      return 1
    icon_x=$((X + WIDTH - 12)) icon_y=$((Y + 12))
  }
  check "... the client's icon appears in the tray" wait_for 20 icon_placed
  sleep 1
  choose() {  # entries up from Quit: opens the menu at the icon and presses the entry
    xdotool mousemove "$icon_x" "$icon_y" click 3
    sleep 1
    timeout 10 import -window root "$work/keyring/tray-menu-$1.png" 2>/dev/null
    local ups=()
    for _ in $(seq "$1"); do ups+=(Up); done
    xdotool key --delay 100 "${ups[@]}" Return
  }
  notified() { grep -c "\"summary\": \"$1" "$notes"; }
  notified_more() { [ "$(notified "$1")" -gt "$2" ]; }
  tray_code() { sed -n 's/.*"summary": "pairing code: \([A-Z]\{4\}-[A-Z]\{4\}\)".*/\1/p' "$notes" | tail -1; }
  pair_from_menu() {  # entries up from Quit, approver (chromium or curl): the client says paired
    local code page before
    : >"$opened"
    before=$(notified "paired\"")
    choose "$1"
    wait_for 20 grep -q . "$opened" || return 1
    code=$(tray_code) page=$(head -1 "$opened")
    [ -n "$code" ] && [ "$page" = "$snap_url/device?user_code=$code" ] || return 1
    if [ "$2" = chromium ]; then in_chromium "$page" "$code"; else decide "$page" approve; fi || return 1
    wait_for 20 notified_more "paired\"" "$before"
  }
  check "tray: Pair with the service... shows the code, opens the browser at its page; approved, paired" \
    pair_from_menu 2 chromium
  check "... the token is in the keyring" test -n "$(secret-tool lookup service "$snap_url device token")"
  check "... and not in ini.ini, nor a password" \
    test -z "$(tr -d '\r' <"$ini" | sed -n 's/^ini_online_\(pass\|token\)\(_protected\)\?=\(..*\)/\3/p')"
  clip_copy() {  # text: owned on the CLIPBOARD by another program, as copied there
    [ -n "$clip_pid" ] && { kill "$clip_pid" 2>/dev/null; wait "$clip_pid" 2>/dev/null; }
    printf '%s' "$1" >"$work/keyring/clip.txt"
    /usr/bin/python3 "$root/tests/linux/clipowner.py" "copied from" "$work/keyring/clip.txt" >"$work/keyring/clip.out" 2>&1 &
    clip_pid=$!
    wait_for 10 grep -q owned "$work/keyring/clip.out"
  }
  held() { snap_sql "$kdb" "SELECT count(*) FROM notes WHERE body = '${1//\'/\'\'}'"; }
  held_once() { [ "$(held "$1")" = 1 ]; }
  logins=$(snap_requests "$work/keyring" "POST /pinleaf2/users/login")
  api_posts=$(snap_requests "$work/keyring" "POST /pinleaf2/api/v1/notes")
  tray1='snapped by the paired tray client 🍀'
  clip_copy "$tray1"
  check "a snap (textsnap --snap to the running client)" timeout 10 "$exe" --snap
  check "... is stored" wait_for 30 held_once "$tray1"
  check "... through the API" test "$(snap_requests "$work/keyring" "POST /pinleaf2/api/v1/notes")" -gt "$api_posts"
  check "... with no sign-in in the server's log" \
    test "$(snap_requests "$work/keyring" "POST /pinleaf2/users/login")" = "$logins"
  check "revoked on the tokens page" revoke_all
  sleep 5  # a snap within 5 seconds of the last upload is refused by design
  tray2='snapped after the revocation ✓'
  refusals=$(notified "cannot login!")
  clip_copy "$tray2"
  check "the next snap" timeout 10 "$exe" --snap
  check "... is refused: cannot login!, saying to pair again" wait_for 30 notified_more "cannot login!" "$refusals"
  check "... (pair again)" grep -q '"summary": "cannot login!".*pair again' "$notes"
  check "... and kept in outbox.dat, not stored" \
    test "$(grep -cF "$tray2" "$XDG_CONFIG_HOME/textsnap/outbox.dat")" = 1 -a "$(held "$tray2")" = 0
  tray3='handed over while revoked'
  check "textsnap send meanwhile: status 2" test "$(paired_send "$tray3")" = 2
  check "... the note kept to be sent later" grep -q "the note is kept to be sent later" "$work/keyring/send.out"
  check "... by the running client" grep -qF "$tray3" "$XDG_CONFIG_HOME/textsnap/outbox.dat"
  check "paired again from the menu (approved with curl)" pair_from_menu 3 curl
  check "... the kept snap is delivered" wait_for 30 held_once "$tray2"
  check "... and the note handed over" wait_for 30 held_once "$tray3"
  sleep 3  # outbox_retry is 2 s: a second delivery would have come by now
  check "... each held once by the service" test "$(held "$tray2")/$(held "$tray3")" = 1/1
  check "... with no sign-in" test "$(snap_requests "$work/keyring" "POST /pinleaf2/users/login")" = "$logins"
  check "... and the outbox holds them no more" \
    bash -c "! grep -qaF -e '$tray2' -e '$tray3' '$XDG_CONFIG_HOME/textsnap/outbox.dat'"
  app_ended() { ! kill -0 "$app_pid" 2>/dev/null; }
  choose 1
  check "Quit from the menu ends the client" wait_for 10 app_ended
  app_pid=
  snap_stop_server
  echo "keyring: $passed passed, $failed failed"
  exit 0
fi

# ---- the desktop part runs inside its own D-Bus session ----------------------
if [ "${1:-}" = "--desktop" ]; then
  xvfb_pid='' rec_pid='' tray_pid='' app_pid='' entry_pid='' sni_pid='' grab_pid='' squat_pid=''
  as_nobody() { (cd / && exec setpriv --reuid=65534 --regid=65534 --clear-groups "$@"); }
  cleanup() {
    for p in $entry_pid $app_pid $tray_pid $rec_pid $sni_pid $grab_pid $squat_pid ${clip_pid:-}; do kill "$p" 2>/dev/null; done
    snap_stop_server
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    wait 2>/dev/null
  }
  trap cleanup EXIT
  exec 5<> <(:)
  Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  read -r -t 20 number <&5 || { echo "  FAIL  Xvfb starts"; exit 1; }
  export DISPLAY=:$number XDG_SESSION_TYPE=x11 GDK_BACKEND=x11 NO_AT_BRIDGE=1
  export XDG_CONFIG_HOME=$work/config
  # The user's runtime folder, where the client listens for later starts.
  export XDG_RUNTIME_DIR=$work/runtime
  rm -rf "$XDG_RUNTIME_DIR"; mkdir -m 700 "$XDG_RUNTIME_DIR"
  ini=$XDG_CONFIG_HOME/textsnap/ini.ini
  notes=$work/notifications.jsonl
  : >"$notes"
  /usr/bin/python3 "$root/tests/linux/notifications.py" "$notes" >"$work/recorder.out" 2>&1 &
  rec_pid=$!
  check "a notification service runs on the session bus" wait_for 15 grep -q ready "$work/recorder.out"
  trayer --edge top --align right --widthtype request --height 24 --transparent false >/dev/null 2>&1 &
  tray_pid=$!
  sleep 1

  user=linux-スナップ password='p&ss+w= 秘密'
  db=$work/desktop/pinleaf.db
  rm -rf "$work/desktop"
  mkdir -p "$work/desktop"
  (umask 077; printf '%s\n' "$password" >"$work/desktop/password")
  check "pinleaf-server starts" snap_start_server "$server" "$db" "$work/desktop" --add-user "$user" \
    --password-file "$work/desktop/password"
  mkdir -p "$(dirname "$ini")"
  python3 "$root/scripts/write-ini.py" "$ini" --codepage utf-8 --url "$snap_url" --id "$user" \
    --password "$password" --hotkey 120 --modifiers 6 --autocopy 1
  shoot() { timeout 10 import -window root "$work/$1" 2>/dev/null; }
  app_running() { kill -0 "$app_pid" 2>/dev/null; }
  app_ended() { ! app_running; }
  count_is() { [ "$(snap_note_count "$db" "$user")" = "$1" ]; }
  notified() { grep -c "\"summary\": \"$1\"" "$notes"; }
  notified_more() { [ "$(notified "$1")" -gt "$2" ]; }

  "$exe" >"$work/textsnap.log" 2>&1 &
  app_pid=$!
  # The icon is our note-coloured picture inside the tray.
  tray_shows_icon() {
    shoot tray.png
    local n
    n=$(convert "$work/tray.png" -crop 200x30+824+0 +repage -fuzz 8% -fill red -opaque "#FFF7AB" txt:- |
        grep -ci "#FF0000")
    [ "${n:-0}" -gt 20 ]
  }
  check "textsnap starts and its icon appears in the XEmbed tray" wait_for 20 tray_shows_icon
  check "a second start leaves the running client alone" \
    bash -c "timeout 10 '$exe' 2>&1 | grep -q 'already running'"
  check "... which keeps running" app_running
  check "... and says so in a notification" wait_for 10 grep -qF '"body": "text snap is already running."' "$notes"

  zenity --entry --title "snap target" --width 500 >/dev/null 2>&1 &
  entry_pid=$!
  entry_window() { entry=$(xdotool search --onlyvisible --name '^snap target$' 2>/dev/null | head -1); [ -n "$entry" ]; }
  check "a GTK program to type into starts" wait_for 20 entry_window
  type_into_entry() {  # text: replaces the entry's text, leaves it selected
    eval "$(xdotool getwindowgeometry --shell "$entry")"
    xdotool mousemove $((X + 40)) $((Y + 20)) windowfocus --sync "$entry"
    xdotool key ctrl+a BackSpace
    # Characters outside the keyboard map are typed through a remapped key,
    # which needs a moment per character to arrive reliably.
    local text=$1 ascii
    while [ -n "$text" ]; do
      ascii=$(expr "$text" : '\([ -~]*\)') || ascii=
      if [ -n "$ascii" ]; then
        xdotool type --delay 30 "$ascii"
        text=${text:${#ascii}}
      else
        xdotool type --delay 150 "${text:0:1}"
        sleep 0.3
        text=${text:1}
      fi
    done
    sleep 0.5
    select_entry
  }
  select_entry() {
    eval "$(xdotool getwindowgeometry --shell "$entry")"
    xdotool mousemove $((X + 40)) $((Y + 20)) windowfocus --sync "$entry"
    xdotool key ctrl+a
    sleep 0.3
  }

  text1='日本語のメモ 🍀 <b>&</b> end'
  type_into_entry "$text1"
  xdotool key ctrl+shift+F9
  check "the hotkey over a selection in a GTK program stores a note" wait_for 30 count_is 1
  sleep 1
  shoot snap.png
  check "... carrying the selected text byte for byte (Japanese, emoji)" \
    test "$(snap_sql "$db" "SELECT hex(body) FROM notes")" = "$(hex_of "$text1")"
  check "the notifications say start, then complete!" \
    python3 - "$notes" "$text1" <<'EOF'
import html, json, sys
rows = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
units = sys.argv[2].encode("utf-16-le")[:40]
if 0xD8 <= units[-1] <= 0xDB:
    units = units[:-2]
excerpt = html.escape(units.decode("utf-16-le"), quote=False) + "..."
titles = [r["summary"] for r in rows]
assert titles[-2:] == ["start", "complete!"], titles
assert rows[-1]["body"] == excerpt, (rows[-1]["body"], excerpt)
assert all(r["app"] == "text snap" for r in rows), rows
EOF

  sleep 5
  done_before=$(notified "same data!")
  select_entry
  xdotool key ctrl+shift+F9
  check "the same text again: \"same data!\" and no new note" wait_for 15 notified_more "same data!" "$done_before"
  check "... nothing stored" count_is 1

  # The desktop's own shortcut runs `textsnap --snap`: the running client snaps.
  text2="second snap via --snap, 5 > 4"
  type_into_entry "$text2"
  check "textsnap --snap asks the running client and ends" timeout 10 "$exe" --snap
  check "... which stores the selection" wait_for 30 count_is 2
  check "... as written" test "$(snap_last_note "$db" "$user")" = "$text2"
  # The excerpt is read from the selection after the upload: its owner stays until then.
  wait_for 10 notified_more "complete!" 1

  # The tray menu: Settings... opens the window; OK saves; Quit ends.
  kill "$entry_pid" 2>/dev/null; entry_pid=
  icon_at() {  # the icon's place inside the tray
    tray_win=$(xdotool search --classname '^panel$' 2>/dev/null | head -1)
    [ -n "$tray_win" ] || tray_win=$(xdotool search --name '^panel$' 2>/dev/null | head -1)
    eval "$(xdotool getwindowgeometry --shell "${tray_win:-0}" 2>/dev/null)"
    icon_x=$((${X:-1000} + ${WIDTH:-24} - 12)) icon_y=$((${Y:-0} + 12))
  }
  icon_at
  open_menu() { xdotool mousemove "$icon_x" "$icon_y" click 3; sleep 1; }
  form_shown() { form=$(xdotool search --onlyvisible --name '^setting$' 2>/dev/null | head -1); [ -n "$form" ]; }
  form_gone() { ! form_shown; }
  open_menu
  shoot tray-menu.png
  xdotool key Down Return
  check "Settings... in the tray menu opens the settings window" wait_for 10 form_shown
  sleep 1
  [ -n "${form:-}" ] || form_shown || form=0
  eval "$(xdotool getwindowgeometry --shell "$form")"
  timeout 10 import -window "$form" "$work/settings-window.png" 2>/dev/null
  xdotool windowfocus --sync "$form"
  xdotool mousemove $((X + 200)) $((Y + 155)) click 1
  sleep 0.3
  xdotool key End
  xdotool type --delay 30 "_2"
  sleep 0.3
  xdotool mousemove $((X + 68)) $((Y + 372)) click 1
  sleep 0.3
  xdotool key F8
  sleep 0.3
  shoot settings-edited.png
  xdotool key Return  # Enter presses OK
  check "Enter presses OK and closes the window" wait_for 10 form_gone
  ini_has() { tr -d '\r' <"$ini" | grep -qxF "$1"; }  # profile files end lines with CR LF
  check "OK writes the edited ID into ini.ini" wait_for 5 ini_has "ini_online_id=${user}_2"
  check "... and the captured key F8 (119)" ini_has "hotkey=119"
  rm -f "$ini"
  open_menu
  xdotool key Up Return
  check "Quit ends the client" wait_for 10 app_ended
  check "... and writes ini.ini in the user's config folder" test -f "$ini"
  check "... readable by the user only" test "$(stat -c %a "$ini")" = 600
  app_pid=

  # A panel that hosts StatusNotifierItems: the icon registers there instead,
  # and the host's context-menu request opens the same menu.
  kill "$tray_pid" 2>/dev/null; tray_pid=
  /usr/bin/python3 "$root/tests/linux/sniwatcher.py" >"$work/sni.out" 2>&1 &
  sni_pid=$!
  wait_for 15 grep -q ready "$work/sni.out"
  "$exe" >>"$work/textsnap.log" 2>&1 &
  app_pid=$!
  check "with a StatusNotifierItem host the icon registers as an item" wait_for 20 grep -q "^registered " "$work/sni.out"
  check "... whose tool tip is the program's title" wait_for 10 grep -qx "tooltip text snap for pinleaf online" "$work/sni.out"
  check "... with the program's picture" wait_for 10 grep -q "^pixmap [1-9][0-9]*x[1-9]" "$work/sni.out"
  wait_for 10 grep -q "menu asked" "$work/sni.out"
  sleep 1
  shoot sni-menu.png
  xdotool key Up Return
  check "... and its context menu's Quit ends the client" wait_for 10 app_ended
  app_pid=
  kill "$sni_pid" 2>/dev/null; sni_pid=

  # A desktop shortcut pressed while no client runs: --snap starts one, which snaps.
  zenity --entry --title "snap target" --width 500 >/dev/null 2>&1 &
  entry_pid=$!
  wait_for 20 entry_window
  text3="cold start via --snap"
  # The account again (the settings window above renamed it).
  python3 "$root/scripts/write-ini.py" "$ini" --codepage utf-8 --url "$snap_url" --id "$user" \
    --password "$password" --hotkey 120 --modifiers 6 --autocopy 1
  # Kept notes are tried again after 2 s, not 30 (the outbox part below).
  printf 'outbox_retry=2\r\n' >>"$ini"  # [setting] is the file's last section
  type_into_entry "$text3"
  "$exe" --snap >>"$work/textsnap.log" 2>&1 &
  app_pid=$!
  check "textsnap --snap with no client running starts one that snaps" wait_for 30 count_is 3
  check "... the selection" test "$(snap_last_note "$db" "$user")" = "$text3"
  check "... and keeps running in the tray" app_running

  # The service goes away. send hands its note to the running client, which
  # keeps it in its outbox and sends it by itself once the service is back.
  kill "$entry_pid" 2>/dev/null; entry_pid=
  outbox=$XDG_CONFIG_HOME/textsnap/outbox.dat
  snap_port=${snap_url##*:} snap_port=${snap_port%%/*}
  snap_stop_server
  stored_before=$(snap_note_count "$db" "$user")
  handed=$'handed to the running client 🍀\n<&> 100%'
  printf '%s' "$handed" >"$work/handed.txt"
  check "send with the client running and the service away: status 5 (kept)" \
    test "$(timeout 120 "$exe" send "$work/handed.txt" >"$work/send-kept.out" 2>&1; echo $?)" = 5
  check "... the client has it in outbox.dat" grep -qF "handed to the running client" "$outbox"
  # Later starts reach the client through a socket in the user's runtime
  # folder, which no other user may enter; it answers its own user only.
  # (Needs root to be another user; skipped otherwise.)
  ask='
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
body = sys.argv[3].encode()
s.sendall(sys.argv[2].encode() + (b" %d\n" % len(body) + body if body else b"\n"))
s.settimeout(10)
print(s.recv(100))'
  instance=$XDG_RUNTIME_DIR/textsnap.pinleaf.instance-$DISPLAY.socket
  check "the client listens in the user's runtime folder" test -S "$instance"
  if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    check "the client answers its own user" test "$(/usr/bin/python3 -c "$ask" "$instance" ping '')" = "b'ok\n'"
    other=$(as_nobody /usr/bin/python3 -c "$ask" "$instance" keep 'from another user' 2>/dev/null)
    check "... and another user nothing, keeping nothing" \
      test "${other:-b''}" = "b''" -a "$(grep -c 'from another user' "$outbox")" = 0
  fi
  # Several at once: the client takes them one after the other, none lost.
  pids=()
  for i in 1 2 3 4 5 6; do
    (printf 'parallel note %s' "$i" | timeout 120 "$exe" send >/dev/null 2>&1; echo $? >"$work/parallel.$i") &
    pids+=($!)
  done
  wait "${pids[@]}"
  check "six sends at once with the client running: status 5 each" \
    test "$(cat "$work"/parallel.* | tr -d '\n')" = 555555
  check "... all six in outbox.dat" test "$(grep -ao 'parallel note [1-6]' "$outbox" | sort -u | wc -l)" = 6
  reports() { grep -c '"summary": "sent: [0-9]* kept note' "$notes"; }
  reports_before=$(reports)
  reported() { [ "$(reports)" -gt "$reports_before" ]; }
  check "pinleaf-server starts again at the same address" snap_start_server "$server" "$db" "$work/desktop"
  check "... and the client delivers the seven kept notes with no key pressed" wait_for 60 count_is $((stored_before + 7))
  check "... the handed file byte for byte" \
    test "$(snap_sql "$db" "SELECT count(*) FROM notes WHERE hex(body) = '$(hex_of "$handed")'")" = 1
  check "... each of the six once" test "$(snap_sql "$db" \
    "SELECT count(DISTINCT body) FROM notes WHERE body LIKE 'parallel note %'")" = 6
  check "... and says so" wait_for 10 reported
  check "... and leaves the outbox empty" wait_for 10 bash -c "! grep -qaF -e 'handed to the running client' \
    -e 'parallel note' '$outbox'"

  # No client runs: send keeps the note itself, the next client delivers it.
  kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null; app_pid=
  snap_stop_server
  alone=$'kept by send alone: 日本語 😀'
  check "send with no client and the service away: status 5 (kept)" \
    test "$(printf '%s' "$alone" | timeout 60 "$exe" send >>"$work/send-kept.out" 2>&1; echo $?)" = 5
  check "... in outbox.dat" grep -qF "kept by send alone" "$outbox"
  snap_start_server "$server" "$db" "$work/desktop"
  "$exe" >>"$work/textsnap.log" 2>&1 &
  app_pid=$!
  check "a client started later delivers it" wait_for 60 count_is $((stored_before + 8))
  check "... byte for byte" test "$(snap_last_note "$db" "$user")" = "$alone"

  # Another program holds the hotkey: the client says which key and what to do.
  kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null; app_pid=
  /usr/bin/python3 "$root/tests/linux/grabkey.py" F9 ctrl shift >"$work/grab.out" 2>&1 &
  grab_pid=$!
  check "another X client holds Ctrl+Shift+F9" wait_for 10 grep -q grabbed "$work/grab.out"
  "$exe" >"$work/textsnap-taken.log" 2>&1 &
  app_pid=$!
  check "a hotkey another program holds: the client says so in a notification" \
    wait_for 15 grep -qF '"body": "Ctrl+Shift+F9 is taken by another program' "$notes"
  check "... and on standard error" grep -q "hotkey Ctrl+Shift+F9 is taken" "$work/textsnap-taken.log"
  check "... and keeps running" app_running
  kill "$app_pid" "$grab_pid" 2>/dev/null; wait "$app_pid" "$grab_pid" 2>/dev/null; app_pid='' grab_pid=''

  # A Wayland session grants no global key: the client says so once and runs on.
  XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-test "$exe" >>"$work/textsnap.log" 2>&1 &
  app_pid=$!
  wayland_said() { grep -c '"body": "This desktop (Wayland) lets no program take a global hotkey' "$notes"; }
  wayland_noted() { [ "$(wayland_said)" -ge 1 ]; }
  check "in a Wayland session the client says it cannot take a hotkey" wait_for 15 wayland_noted
  check "... and names the command to bind instead" grep -q 'shortcut to the command: textsnap --snap' "$notes"
  check "... and keeps running" app_running
  running_said() { grep -cF '"body": "text snap is already running."' "$notes"; }
  said_before=$(running_said)
  XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-test timeout 10 "$exe" >/dev/null 2>&1
  running_said_again() { [ "$(running_said)" -gt "$said_before" ]; }
  check "... a second start finds it there" wait_for 10 running_said_again
  check "... and the Wayland note came once" test "$(wayland_said)" = 1
  kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null; app_pid=

  # Another user of the machine poses as the client, answering "kept" to
  # whatever it is handed: where older clients listened (an abstract socket
  # anyone may take) and in the folder a client without $XDG_RUNTIME_DIR
  # uses ($TMPDIR/textsnap-UID), made by that user first and left open. The
  # client neither gives way to it nor hands it a note; a note is kept by the
  # user's own outbox or reported NOT kept, never "kept" by someone else.
  if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    snap_stop_server
    squat=$(mktemp -d /tmp/ts-squat.XXXXXX)
    chmod 1777 "$squat"
    as_nobody mkdir -m 777 "$squat/textsnap-0"
    (cd / && exec setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 - "$squat/record" \
      --abstract "textsnap.pinleaf.instance-0-$DISPLAY" \
      --path "$squat/textsnap-0/textsnap.pinleaf.instance-$DISPLAY.socket") \
      <"$root/tests/linux/squatter.py" >"$work/squatter.out" 2>&1 &
    squat_pid=$!
    check "another user's program poses as the client" wait_for 10 grep -q ready "$work/squatter.out"
    squatted() { env -u XDG_RUNTIME_DIR TMPDIR="$squat" "$@"; }
    check "send with the service away and no client: status 5 (kept)" \
      test "$(printf 'not for the squatter' | squatted timeout 60 "$exe" send >"$work/send-squat.out" 2>&1; echo $?)" = 5
    check "... in the user's own outbox.dat" grep -qF "not for the squatter" "$outbox"
    env -u XDG_RUNTIME_DIR TMPDIR="$squat" "$exe" >"$work/textsnap-squat.log" 2>&1 &
    app_pid=$!
    check "the client starts all the same and says a later start will not find it" \
      wait_for 15 grep -q "belongs to another user; a later start will not find this one" "$work/textsnap-squat.log"
    check "... and runs" app_running
    status=$(printf 'while the client runs' | squatted timeout 60 "$exe" send >"$work/send-squat.out" 2>&1; echo $?)
    kept_or_said() {
      { [ "$status" = 5 ] && grep -qF "while the client runs" "$outbox"; } ||
        { [ "$status" = 4 ] && grep -q "NOT kept" "$work/send-squat.out"; }
    }
    check "send while that client runs: kept in the user's outbox or reported NOT kept ($status)" kept_or_said
    check "the other user's program was handed nothing" test ! -s "$squat/record"
    kill "$app_pid" "$squat_pid" 2>/dev/null; wait "$app_pid" "$squat_pid" 2>/dev/null; app_pid='' squat_pid=''

    # At the client's own place, a socket another user listens on (made there
    # by root for it): a later start is not answered by it and hands it nothing.
    rm -f "$instance"
    /usr/bin/python3 - "$squat/record-own" --path "$instance" --as 65534 <"$root/tests/linux/squatter.py" \
      >"$work/squatter-own.out" 2>&1 &
    squat_pid=$!
    wait_for 10 grep -q ready "$work/squatter-own.out"
    check "send with another user's socket at the client's place: status 5 (kept)" \
      test "$(printf 'not for the impostor' | timeout 60 "$exe" send >"$work/send-squat.out" 2>&1; echo $?)" = 5
    check "... in the user's own outbox.dat" grep -qF "not for the impostor" "$outbox"
    check "... handed nothing to that socket" test ! -s "$squat/record-own"
    "$exe" >"$work/textsnap-squat.log" 2>&1 &
    app_pid=$!
    answers_own() { [ "$(/usr/bin/python3 -c "$ask" "$instance" ping '' 2>/dev/null)" = "b'ok\n'" ]; }
    check "a client started then takes its place" wait_for 15 answers_own
    kill "$app_pid" "$squat_pid" 2>/dev/null; wait "$app_pid" "$squat_pid" 2>/dev/null; app_pid='' squat_pid=''
    rm -rf "$squat"
  fi
  # Where a snap came from, and secrets that never leave. clipowner.py is the
  # program copied from: a window with a Japanese title (named the active one,
  # as a window manager would), a copy with the page's address beside it, or
  # with a password manager's hint. Auto-copy is off: the snap takes the copy.
  [ -n "$app_pid" ] && { kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null; app_pid=; }
  snap_stop_server
  sdir=$work/source
  rm -rf "$sdir"; mkdir -p "$sdir"
  db=$sdir/pinleaf.db
  (umask 077; printf '%s\n' "$password" >"$sdir/password")
  check "source: pinleaf-server starts" snap_start_server "$server" "$db" "$sdir" --add-user "$user" \
    --password-file "$sdir/password"
  python3 "$root/scripts/write-ini.py" "$ini" --codepage utf-8 --url "$snap_url" --id "$user" \
    --password "$password" --hotkey 120 --modifiers 6 --autocopy 0
  rm -f "$outbox" "$XDG_CONFIG_HOME/textsnap/history.dat"
  clip_pid=
  clip_copy() {  # title, text, clipowner options...
    [ -n "$clip_pid" ] && { kill "$clip_pid" 2>/dev/null; wait "$clip_pid" 2>/dev/null; }
    local title=$1; printf '%s' "$2" >"$sdir/clip.txt"; shift 2
    /usr/bin/python3 "$root/tests/linux/clipowner.py" "$title" "$sdir/clip.txt" "$@" >"$sdir/clip.out" 2>&1 &
    clip_pid=$!
    wait_for 10 grep -q owned "$sdir/clip.out"
  }
  files_state() { for f in "$outbox" "$XDG_CONFIG_HOME/textsnap/history.dat"; do
    [ -f "$f" ] && md5sum <"$f" || echo "no $f"; done; }
  "$exe" >>"$work/textsnap.log" 2>&1 &
  app_pid=$!
  sleep 3
  title="議事録 — 日本語のタイトル" page="https://example.com/news/article?id=42#part"
  clip_copy "$title" "quoted with the switch off" --url "$page"
  xdotool key ctrl+shift+F9
  check "source off: the snap stores the copied text alone, untitled" wait_for 30 count_is 1
  check "... byte for byte" test "$(snap_sql "$db" "SELECT hex(body) || '/' || title FROM notes")" = \
    "$(hex_of "quoted with the switch off")/"
  kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null
  printf 'snap_source=1\r\n' >>"$ini"  # the tray menu's check item writes the same
  "$exe" >>"$work/textsnap.log" 2>&1 &
  app_pid=$!
  sleep 3
  text4=$'引用: quoted\nfrom a page'
  clip_copy "$title" "$text4" --url "$page"
  program=$(basename "$(readlink "/proc/$clip_pid/exe")")
  xdotool key ctrl+shift+F9
  check "source on: the snap stores the note" wait_for 30 count_is 2
  check "... titled with the window's Japanese title and its program" \
    test "$(snap_sql "$db" "SELECT title FROM notes ORDER BY id DESC LIMIT 1")" = "$title ($program)"
  check "... the page's address (text/x-moz-url-priv) its last line, after one empty line" \
    test "$(snap_sql "$db" "SELECT hex(body) FROM notes ORDER BY id DESC LIMIT 1")" = "$(hex_of "$text4"$'\n\n'"$page")"
  sleep 5
  clip_copy "$title" "from chromium" --url "https://chromium.example/page" --chromium
  xdotool key ctrl+shift+F9
  check "... and Chromium's chromium/x-source-url the same way" wait_for 30 count_is 3
  check "... as written" test "$(snap_last_note "$db" "$user")" = $'from chromium\r\n\r\nhttps://chromium.example/page'
  sleep 5
  pem=$'-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n-----END OPENSSH PRIVATE KEY-----\n'
  jwt="eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U"
  secret_case() {  # name, summary, text, clipowner options...
    local name=$1 summary=$2 text=$3; shift 3
    local before requests said
    before=$(files_state) requests=$(grep -c . "$sdir/server.log") said=$(notified "$summary")
    clip_copy "secret test" "$text" "$@"
    xdotool key ctrl+shift+F9
    check "$name: a notification says \"$summary\"" wait_for 15 notified_more "$summary" "$said"
    sleep 1
    check "... the service receives no request" test "$(grep -c . "$sdir/server.log")" = "$requests"
    check "... outbox.dat and history.dat do not change" test "$(files_state)" = "$before"
  }
  secret_case "a fake access key" "not sent: looks like a secret" "aws_access_key_id = AKIAIOSFODNN7EXAMPLE"
  secret_case "a private key block" "not sent: looks like a secret" "$pem"
  secret_case "a JSON web token" "not sent: looks like a secret" "Bearer $jwt"
  secret_case "a test card number" "not sent: looks like a secret" "card 4111 1111 1111 1111 exp 12/29"
  secret_case "a copy with x-kde-passwordManagerHint secret" "not sent: marked secret by its program" \
    "an ordinary looking password" --hint secret
  check "no note was stored for any of them" count_is 3
  kill "$clip_pid" "$app_pid" 2>/dev/null; wait "$clip_pid" "$app_pid" 2>/dev/null; app_pid='' clip_pid=''
  snap_stop_server

  echo "desktop: $passed passed, $failed failed"
  exit 0
fi

# ---- outside a display: send, the desktop run, the packages --------------------
finish() { finish_checks linux; }
for f in "$exe" "$server"; do
  [ -x "$f" ] || { echo "no $f: build the linux preset first"; failed=1; finish; }
done
rm -rf "$work"; mkdir -p "$work"
trap snap_stop_server EXIT

echo "textsnap send"
export XDG_CONFIG_HOME=$work/send-config
ini=$XDG_CONFIG_HOME/textsnap/ini.ini
user=send-ユーザー password='p&ss+w= 秘密'
db=$work/send/pinleaf.db
mkdir -p "$work/send"
(umask 077; printf '%s\n' "$password" >"$work/send/password")
check "pinleaf-server starts" snap_start_server "$server" "$db" "$work/send" --add-user "$user" \
  --password-file "$work/send/password"
write_ini() { mkdir -p "$(dirname "$ini")"; python3 "$root/scripts/write-ini.py" "$ini" --codepage utf-8 --url "$1" --id "$user" --password "$2"; }
write_ini "$snap_url" "$password"
status_of() { "$exe" send "$@" >"$work/send.out" 2>&1; echo $?; }
count_is() { [ "$(snap_note_count "$db" "$user")" = "$1" ]; }

text=$'メモ 🍀 from a file\nsecond line\t& 100% <ok>\n'
printf '%s' "$text" >"$work/note.txt"
check "a file's text is stored: status 0" test "$(status_of "$work/note.txt")" = 0
check "... byte for byte" test "$(snap_sql "$db" "SELECT hex(body) FROM notes")" = "$(hex_of "$text")"
check "standard input is stored: status 0" test "$(printf 'from stdin ✓' | status_of)" = 0
check "... as the second note" test "$(snap_last_note "$db" "$user")" = "from stdin ✓"
check "blank input sends nothing: status 1" test "$(printf ' \n\t ' | status_of)" = 1
check "input that is not UTF-8 sends nothing: status 1" test "$(printf 'caf\xe9' | status_of)" = 1
check "a file that cannot be read: status 1" test "$(status_of "$work/absent.txt")" = 1
check "... and nothing more was stored" count_is 2
# A title from the script; a secret refused unless allowed.
printf 'minutes of the meeting' >"$work/titled.txt"
check "send --title: status 0" test "$(status_of --title "議事録 (from a script)" "$work/titled.txt")" = 0
check "... the note carries the title"   test "$(snap_sql "$db" "SELECT title FROM notes ORDER BY id DESC LIMIT 1")" = "議事録 (from a script)"
printf 'my key: AKIAIOSFODNN7EXAMPLE\n' >"$work/secret.txt"
check "send of a text that looks like a secret: status 1" test "$(status_of "$work/secret.txt")" = 1
check "... saying why" grep -q "not sent: looks like a secret (an AWS access key id" "$work/send.out"
check "... and storing nothing" count_is 3
check "send --allow-secret sends it all the same: status 0" \
  test "$(status_of --allow-secret "$work/secret.txt")" = 0
check "... as written" test "$(snap_last_note "$db" "$user")" = "my key: AKIAIOSFODNN7EXAMPLE"
write_ini "$snap_url" "wrong$password"
check "a wrong password: status 2 (cannot log in)" test "$(echo note | status_of)" = 2
write_ini "$snap_url/nowhere" "$password"
check "a service that answers with an error: status 3 (refused)" test "$(echo note | status_of)" = 3
dead_url=$snap_url
snap_stop_server
write_ini "$dead_url" "$password"
# No client runs: send keeps the note in the outbox itself, under its lock.
outbox=$XDG_CONFIG_HOME/textsnap/outbox.dat
away=$'kept while the service is away ✓\n'
check "a service that is not there, no client running: status 5 (kept)" \
  test "$(printf '%s' "$away" | status_of)" = 5
check "... saying why" grep -q "cannot be reached.*kept to be sent later" "$work/send.out"
check "... in outbox.dat" grep -qF "kept while the service is away" "$outbox"
check "the same text again: status 5, kept once" \
  test "$(printf '%s' "$away" | status_of)" = 5 -a "$(grep -c "kept while the service is away" "$outbox")" = 1
# A process that holds the outbox but does not answer (a client on another
# display): send must not write past its lock.
flock "$XDG_CONFIG_HOME/textsnap/outbox.lock" sleep 20 &
holder=$!
sleep 0.3
before=$(cksum <"$outbox")
check "the outbox held by a process that does not answer: status 4 (unreachable, not kept)" \
  test "$(echo another note | status_of)" = 4
check "... saying the note is not kept" grep -q "NOT kept" "$work/send.out"
check "... and outbox.dat untouched" test "$(cksum <"$outbox")" = "$before"
kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null
check "still four notes in the end" count_is 4
unset XDG_CONFIG_HOME

# Runs this script's PART (--PART) in a D-Bus session of its own, needing
# TOOLS, for at most SECONDS; its checks count here.
in_own_session() {  # part seconds tools...
  local part=$1 seconds=$2 tool out p f
  shift 2
  for tool in dbus-run-session "$@"; do
    command -v "$tool" >/dev/null || { echo "  FAIL  missing $tool"; failed=$((failed + 1)); }
  done
  out=$(timeout "$seconds" dbus-run-session -- bash "$0" "--$part" 2>&1)
  echo "$out" | grep -E '^  (ok|FAIL) '
  p=$(echo "$out" | grep -c '^  ok ')
  f=$(echo "$out" | grep -c '^  FAIL ')
  passed=$((passed + p)); failed=$((failed + f))
  echo "$out" | grep -q "^$part: " || { echo "  FAIL  the $part run ended early"; failed=$((failed + 1)); }
}

echo "the desktop (Xvfb, D-Bus session, tray, notifications)"
in_own_session desktop 420 Xvfb xdotool trayer zenity import convert sqlite3

echo "the keyring (a D-Bus session of its own)"
in_own_session keyring 360 gnome-keyring-daemon secret-tool Xvfb trayer xdotool import convert chromium sqlite3
# No keyring: no session bus at all, and a session bus on which nothing owns
# the Secret Service or could be started for it.
probe=$build/tests/linux/secret-probe
says_no_keyring() {  # command...: status 2, and says so
  local said status
  said=$(printf x | "$@" 2>&1)
  status=$?
  [ "$status" = 2 ] && grep -qx "secret-probe: no keyring" <<<"$said"
}
check "without a session bus the keyring front says there is no keyring" \
  says_no_keyring env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$work" "$probe" store http://s u
cat >"$work/bare-bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
check "on a session bus without a keyring it says so too" \
  says_no_keyring timeout 60 dbus-run-session --config-file="$work/bare-bus.conf" -- "$probe" load http://s u

echo "Debian packages"
rm -f "$build"/textsnap_*.deb "$build"/pinleaf-server_*.deb
if (cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1); then
  deb=$(compgen -G "$build/textsnap_*_amd64.deb" | head -1)
  sdeb=$(compgen -G "$build/pinleaf-server_*_amd64.deb" | head -1)
  check "textsnap_VERSION_amd64.deb is built" test -f "$deb"
  check "pinleaf-server_VERSION_amd64.deb is built" test -f "$sdeb"
  scratch=$work/scratch-root
  rm -rf "$scratch"; mkdir -p "$scratch"
  dpkg-deb -x "$deb" "$scratch" && dpkg-deb -x "$sdeb" "$scratch"
  for f in usr/bin/textsnap usr/share/applications/textsnap.desktop etc/xdg/autostart/textsnap.desktop \
           usr/share/icons/hicolor/256x256/apps/textsnap.png usr/bin/pinleaf-server \
           usr/lib/systemd/system/pinleaf-server.service usr/lib/systemd/system/pinleaf-server@.service \
           usr/share/doc/pinleaf-server/examples/pinleaf.conf; do
    check "installs /$f" test -s "$scratch/$f"
  done
  check "the installed program runs" bash -c "'$scratch/usr/bin/textsnap' --help >/dev/null"
  check "textsnap declares its libraries (GTK, XTest, PulseAudio)" \
    bash -c "dpkg-deb -f '$deb' Depends | grep -q libgtk-3 && dpkg-deb -f '$deb' Depends | grep -q libxtst &&
             dpkg-deb -f '$deb' Depends | grep -q libpulse"
  check "the menu entry and the autostart entry are valid" \
    desktop-file-validate "$scratch/usr/share/applications/textsnap.desktop" "$scratch/etc/xdg/autostart/textsnap.desktop"
  check "the unit starts the installed server" grep -q "^ExecStart=/usr/bin/pinleaf-server " \
    "$scratch/usr/lib/systemd/system/pinleaf-server.service"
else
  tail -20 "$work/cpack.log"
  check "the Debian packages are built" false
fi
finish
