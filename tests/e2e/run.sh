#!/usr/bin/env bash
# End to end: the real textsnap.exe under Wine on a private Xvfb display.
# It starts into the tray, its menu opens the settings window, the settings
# window captures keys and OK writes ini.ini, and Quit ends the process.
# Then the snap itself: text typed into Wine's notepad, selected, and the
# hotkey pressed reaches a pinleaf-server of our own on loopback as a note; the
# same text again stores nothing, and a wrong password stores nothing. Then
# the snap over https to a pinned self-signed certificate, recorded by a relay
# that must see no password, and refused with an error box without the pin;
# nothing lost: a snap while the service is stopped is kept and arrives by
# itself once the service is back; "Recent snaps" gives a text back.
# Screenshots (tray menu, settings window, the balloon after the snap) are
# left in build/windows/e2e/; the one taken right after the snap is also
# build/windows/e2e-snap.png. A second start ends and leaves the first running.
# Prints "e2e: N passed, N failed" last; exits non-zero
# on any failure. Every process it starts is stopped again.
# Checks and waits call their functions by name (check NAME FUNCTION, wait_for
# N FUNCTION, trap), which shellcheck takes for unreachable code.
# shellcheck disable=SC2317
# shellcheck disable=SC2119  # snap_press: the hotkey is optional
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${TS_WINDOWS_BUILD:-$root/build/windows}
exe=$build/app/textsnap.exe
server=${TS_NATIVE_BUILD:-$root/build/native}/service/pinleaf-server
work=$build/e2e
source "$root/scripts/checks.sh"
finish() { finish_checks e2e; }

if [ ! -f "$exe" ]; then
  echo "no $exe: build the windows preset first"
  failed=1; finish
fi
for tool in Xvfb xdotool wine import convert sqlite3 curl python3 openssl x86_64-w64-mingw32-objdump; do
  command -v $tool >/dev/null || { echo "missing $tool"; failed=1; finish; }
done

has_version() {  # the resource's strings are UTF-16
  strings -el "$exe" | grep -A1 -x "FileDescription" | grep -qx "text snap for pinleaf online"
}
check "textsnap.exe carries its version information" has_version
# TLS is the system's Schannel: the executable imports only system DLLs (and
# loads Winsock at run time), never a TLS library of its own.
imports_only_system_dlls() {
  local dlls dll
  local allowed=" kernel32.dll user32.dll gdi32.dll shell32.dll comctl32.dll winmm.dll version.dll msvcrt.dll "
  allowed+=" advapi32.dll secur32.dll crypt32.dll bcrypt.dll "
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '[:upper:]' '[:lower:]')
  echo "$dlls" | grep -qx secur32.dll || { echo "textsnap.exe does not import secur32.dll"; return 1; }
  for dll in $dlls; do
    case "$allowed" in
      *" $dll "*) ;;
      *) echo "textsnap.exe imports $dll"; return 1 ;;
    esac
  done
}
check "textsnap.exe does its TLS with Schannel and imports only system DLLs" imports_only_system_dlls

rm -rf "$work/run"; mkdir -p "$work/run"
cp "$exe" "$work/run/"
ini=$work/run/ini.ini

source "$root/scripts/wine-snap.sh"

xvfb_pid='' app_pid=''
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  [ -n "${relay_pid:-}" ] && kill "$relay_pid" 2>/dev/null
  [ -n "${clip_pid:-}" ] && kill "$clip_pid" 2>/dev/null
  snap_stop_server
  wineserver -k 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT

start_xvfb || { echo "Xvfb did not start"; failed=1; finish; }

window_shown() { xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; }
window_gone() { ! window_shown "$1"; }
app_running() { kill -0 "$app_pid" 2>/dev/null; }
app_ended() { ! app_running; }
ini_has() { [ -f "$ini" ] && tr -d '\r' <"$ini" | grep -qx "$1"; }

# A prefix of our own, so that stopping its server touches nothing else.
# The first start of a fresh prefix takes a while.
source "$root/scripts/wine-prefix.sh" "$work/wineprefix"
(cd "$work/run" && exec wine ./textsnap.exe >"$work/wine.log" 2>&1) &
app_pid=$!

check "textsnap.exe starts and its icon appears in the tray" wait_for 90 window_shown "Wine System Tray"
sleep 1
tray=$(xdotool search --onlyvisible --name "Wine System Tray" | head -1)
eval "$(xdotool getwindowgeometry --shell "$tray" 2>/dev/null)"
tray_x=${X:-0} tray_y=${Y:-0}
import -window root "$work/tray.png"
# The note colour of our own icon is in the tray.
yellow=$(convert "$work/tray.png" -crop 160x20+"$tray_x"+"$tray_y" +repage -fuzz 6% -fill red -opaque "#FFF7AB" txt:- |
         grep -ci "#FF0000")
check "the tray shows the application's icon" test "${yellow:-0}" -gt 20
check "the main window is never shown" window_gone '^setting$'
# A second start in the same session tells the running one, which shows its
# "already running" balloon, and ends; the first runs on with its one icon.
check "a second start ends by itself" timeout 60 bash -c "cd '$work/run' && exec wine ./textsnap.exe >>'$work/wine.log' 2>&1"
check "... and the first runs on" app_running

open_menu() {
  xdotool mousemove $((tray_x + 9)) $((tray_y + 10)) click 3
  sleep 1
}
# TS_E2E_SNAP_ONLY=1 leaves out the settings window and goes to the snap.
if [ -n "${TS_E2E_SNAP_ONLY:-}" ]; then
  open_menu
  xdotool key Up Return
  wait_for 20 app_ended
  app_pid=
else
open_menu
import -window root "$work/menu-full.png"
convert "$work/menu-full.png" -crop 240x150+"$tray_x"+"$tray_y" +repage "$work/tray-menu.png"
xdotool key Down Return
check "Settings... opens the settings window" wait_for 15 window_shown '^setting$'
sleep 1
form=$(xdotool search --onlyvisible --name '^setting$' | head -1)
eval "$(xdotool getwindowgeometry --shell "$form")"
# The client area is 487 x 442; the rest is the frame and the caption bar.
border=$(((WIDTH - 487) / 2))
cx=$((X + border)) cy=$((Y + HEIGHT - 442 - border))
click_at() { xdotool mousemove $((cx + $1)) $((cy + $2)) click 1; sleep 0.4; }
import -window root "$work/settings-full.png"
convert "$work/settings-full.png" -crop "${WIDTH}x${HEIGHT}+$X+$Y" +repage "$work/settings-window.png"
check "the settings window has its client size" test "$WIDTH" -ge 487 -a "$HEIGHT" -ge 442

click_at 200 155          # ID
xdotool type --delay 40 "e2e-user"
click_at 68 372           # hotkey code box
xdotool key Escape        # taken as a key, does not close the window
sleep 0.5
check "Escape does not close the settings window" window_shown '^setting$'
xdotool key ctrl+shift+F5 # the key counts, not the modifiers held
click_at 120 368          # ctl
click_at 376 372          # OK
check "OK closes the settings window" wait_for 10 window_gone '^setting$'
check "OK writes the ID into ini.ini" wait_for 5 ini_has "ini_online_id=e2e-user"
check "OK writes the captured key and the checked modifiers" ini_has "hotkey=116"
check "... with Ctrl as the only modifier" ini_has "hotkey_shift=2"

# Open again: the box shows the saved code; Escape lands in it.
open_menu
xdotool key Down Return
wait_for 15 window_shown '^setting$'
sleep 1
click_at 68 372
xdotool key Escape
xdotool key Return        # Enter presses OK
check "Enter presses OK" wait_for 10 window_gone '^setting$'
check "Escape in the hotkey box is captured as 27" wait_for 5 ini_has "hotkey=27"

# "Settings..." while the window is shown: an error box, the window stays.
open_menu
xdotool key Down Return
wait_for 15 window_shown '^setting$'
sleep 1
open_menu
xdotool key Down Return
title="^text snap for pinleaf online\$"
check "Settings... while shown raises an error in a box with the program's title" wait_for 10 window_shown "$title"
sleep 1
import -window root "$work/error-box.png"
box=$(xdotool search --onlyvisible --name "$title" | head -1)
eval "$(xdotool getwindowgeometry --shell "$box")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) sleep 0.3 key Return
check "the error box closes with OK" wait_for 10 window_gone "$title"
check "the settings window stays open after the error" window_shown '^setting$'

# Quit while the window is shown only closes the window, saving the settings.
rm -f "$ini"
open_menu
xdotool key Up Return     # Quit is the last entry
check "Quit while the settings window is shown closes only the window" wait_for 10 window_gone '^setting$'
sleep 1
check "... and the program keeps running" app_running
check "... and writes ini.ini" test -f "$ini"

rm -f "$ini"
open_menu
xdotool key Up Return
check "Quit ends the process" wait_for 20 app_ended
check "Quit writes ini.ini" test -f "$ini"
app_pid=

# Log-off: the system asks the window whether the session may end.
(cd "$work/run" && exec wine ./textsnap.exe >>"$work/wine.log" 2>&1) &
app_pid=$!
wait_for 60 window_shown "Wine System Tray"
sleep 1
open_menu
xdotool key Down Return
wait_for 15 window_shown '^setting$'
sleep 1
rm -f "$ini"
timeout 60 wineboot --end-session >/dev/null 2>&1
check "ending the session writes ini.ini" wait_for 10 test -f "$ini"
wait_for 20 app_ended
app_pid=
fi

# The snap, end to end: a note service of our own on loopback, an account with
# a Japanese ID whose password needs encoding in a form ("&", "+", "=" and a
# blank), ini.ini as the settings window writes it, and the hotkey pressed over
# a selection in notepad.
hex_of() { printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n' | tr a-f A-F; }
stored_count_is() { [ "$(snap_note_count "$db" "$user")" = "$1" ]; }
requests_exceed() { [ "$(snap_requests "$work/snap" "$1")" -gt "$2" ]; }
notes_page_shows() {  # text: signs in as the user with curl and reads the notes page
  local jar=$work/snap/cookies
  rm -f "$jar"
  curl -s -m 10 -c "$jar" -b "$jar" -L -o /dev/null --data-urlencode "data[User][username]=$user" \
    --data-urlencode "data[User][password]=$password" "$snap_url/users/login" &&
    curl -s -m 10 -b "$jar" "$snap_url/notes" | grep -qF "$1"
}
shoot() { import -window root "$work/$1" 2>/dev/null; }
app_start() {  # waits for the tray icon
  (cd "$work/run" && exec wine ./textsnap.exe >>"$work/wine.log" 2>&1) &
  app_pid=$!
  wait_for 60 window_shown "Wine System Tray" && sleep 2
}
app_quit() {
  shoot before-quit.png
  open_menu
  shoot quit-menu.png
  xdotool key Up Return
  wait_for 20 app_ended
  app_pid=
}
# A loaded machine may lose a typed key or the hotkey itself (Wine then never
# sees the press). Where a note is expected: type and press again, up to three
# times, each after any error box is closed. A press that did arrive cannot
# store twice: the same text again is "same data!".
snap_until_stored() {  # count, text
  local try
  for try in 1 2 3; do
    if [ "$try" -gt 1 ]; then
      echo "  (no note $1 yet: typing and pressing again, try $try)"
      dismiss_error_box
      snap_type "$2"
    fi
    snap_press
    wait_for 25 stored_count_is "$1" && return 0
  done
  return 1
}
snap_suite() {
  # A clean prefix: a client that outlived the log-off above would hold on to
  # the tray's first place and to its cookies.
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  app_pid=
  wineserver -k 2>/dev/null
  timeout 30 wineserver -w 2>/dev/null
  # The ID and password are held in the Japanese code page in ini.ini and
  # arrive at the service as UTF-8.
  user=e2e-スナップ password='p&ss+w= 秘密'
  db=$work/snap/pinleaf.db
  base=
  rm -rf "$work/snap"; mkdir -p "$work/snap"
  if [ ! -x "$server" ]; then
    echo "no $server: build the native preset first"; failed=$((failed + 1)); return
  fi
  # The password reaches the server in a file of the owner's, never on its command line.
  (umask 077; printf '%s\n' "$password" >"$work/snap/password")
  check "pinleaf-server starts on a free loopback port" \
    snap_start_server "$server" "$db" "$work/snap" --add-user "$user" --password-file "$work/snap/password"
  [ -n "$snap_url" ] || return
  base=/${snap_url#http://*/}
  check "ini.ini for the account and the hotkey Ctrl+Shift+F9, auto-copy on" \
    env LC_ALL=C.UTF-8 python3 "$root/scripts/write-ini.py" "$ini" --url "$snap_url" --id "$user" --password "$password" \
      --hotkey 120 --modifiers 6 --autocopy 1
  check "textsnap.exe starts with that configuration" app_start
  check "Wine's notepad starts" snap_start_notepad "$work/wine.log"

  # Japanese and a letter outside the Japanese code page both survive.
  local text1="text snap e2e: 日本語 ü & <b>"
  snap_type "$text1"
  check "the hotkey over a selection in notepad stores a note" snap_until_stored 1 "$text1"
  sleep 3  # Wine shows a balloon about two seconds after it is asked for
  shoot snap-complete.png
  cp "$work/snap-complete.png" "$build/e2e-snap.png" 2>/dev/null
  check "... carrying the selected text byte for byte" \
    test "$(snap_sql "$db" "SELECT hex(body) FROM notes")" = "$(hex_of "$text1")"
  check "... after logging in with the password as written" requests_exceed "POST $base/users/login" 0
  check "... in the note colour" test "$(snap_sql "$db" "SELECT color FROM notes")" = 11270143
  check "... and shown on the account's notes page" notes_page_shows "日本語 ü &amp; &lt;b&gt;"

  # Past the 5-second throttle, the same selection is refused before any request.
  sleep 6
  local probes
  probes=$(snap_requests "$work/snap" "GET $base/posts/nop/")
  snap_press
  sleep 5
  shoot snap-same.png
  check "the same text again stores nothing new (same data!)" stored_count_is 1
  check "... and sends no request" test "$(snap_requests "$work/snap" "GET $base/posts/nop/")" = "$probes"
  # The hotkey still works: a new text is stored.
  local text2="second snap, 5 > 4"
  snap_type "$text2"
  check "a different text is stored as a second note" snap_until_stored 2 "$text2"
  check "... with its own text" test "$(snap_last_note "$db" "$user")" = "$text2"

  # Quit saves the settings: the password leaves ini.ini, sealed for the
  # user (DPAPI), and the next start signs in with it.
  check "Quit ends the client" app_quit
  no_plain_password() { ! tr -d '\r' <"$ini" | grep -q "^ini_online_pass="; }
  check "the save keeps no ini_online_pass in ini.ini" no_plain_password
  sealed_password() { tr -d '\r' <"$ini" | grep -q '^ini_online_pass_protected=.'; }
  check "... but the password sealed in ini_online_pass_protected" sealed_password
  local before_sealed
  before_sealed=$(snap_requests "$work/snap" "POST $base/users/login")
  app_start
  local text_sealed="signed in with the sealed password"
  snap_type "$text_sealed"
  check "a snap after the restart is stored" snap_until_stored 3 "$text_sealed"
  check "... after a login with the sealed password" requests_exceed "POST $base/users/login" "$before_sealed"

  # A wrong password: the login is refused and nothing is stored.
  check "Quit ends the client again" app_quit
  env LC_ALL=C.UTF-8 python3 "$root/scripts/write-ini.py" "$ini" --url "$snap_url" --id "$user" --password "wrong$password" \
    --hotkey 120 --modifiers 6 --autocopy 1
  local logins uploads
  logins=$(snap_requests "$work/snap" "POST $base/users/login")
  uploads=$(snap_requests "$work/snap" "POST $base/posts/addpinleaf")
  app_start
  snap_type "text with a wrong password"
  snap_press
  check "with a wrong password the client tries to log in" wait_for 40 requests_exceed "POST $base/users/login" "$logins"
  sleep 3
  shoot snap-refused.png
  check "... and stores nothing" stored_count_is 3
  check "... and uploads nothing" test "$(snap_requests "$work/snap" "POST $base/posts/addpinleaf")" = "$uploads"
  app_quit
  outbox_suite
}

# Nothing lost. The refused login above kept its note in outbox.dat beside
# ini.ini. Now the right password, a first retry after 3 s (outbox_retry, a
# documented key), and the service stopped: a snap is kept too. Once the
# service is back on its address both arrive without another key press.
# Then "Recent snaps" puts an older text back on the clipboard: pasted into
# notepad and snapped, it is stored again.
outbox_holds() { [ -f "$work/run/outbox.dat" ] && grep -qaF "$1" "$work/run/outbox.dat"; }
dismiss_error_box() {
  # shellcheck disable=SC2034  # set by the eval of xdotool's --shell output
  local box X Y WIDTH HEIGHT SCREEN WINDOW
  box=$(xdotool search --onlyvisible --name "^text snap for pinleaf online\$" 2>/dev/null | head -1)
  [ -n "$box" ] || return 1
  eval "$(xdotool getwindowgeometry --shell "$box")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) sleep 0.3 key Return
  sleep 0.5
}
outbox_suite() {
  local port=${snap_url#http://127.0.0.1:}
  port=${port%%/*}
  env LC_ALL=C.UTF-8 python3 "$root/scripts/write-ini.py" "$ini" --url "$snap_url" --id "$user" --password "$password" \
    --hotkey 120 --modifiers 6 --autocopy 1
  printf 'outbox_retry=3\r\n' >>"$ini"
  check "the refused login's note waits in outbox.dat" outbox_holds "text with a wrong password"
  snap_stop_server
  app_start
  local text3="kept while the service was away"
  snap_type "$text3"
  # On the clipboard already, should the program's own Ctrl+C come before
  # notepad is ready for it on a busy machine.
  xdotool key ctrl+a ctrl+c
  sleep 1
  snap_press
  check "with the service stopped a snap is kept in outbox.dat" wait_for 30 outbox_holds "$text3"
  sleep 3
  shoot outbox-kept.png
  wait_for 10 dismiss_error_box
  snap_port=$port
  check "pinleaf-server starts again at the same address" snap_start_server "$server" "$db" "$work/snap"
  snap_port=
  check "... and both kept notes arrive without a key press" wait_for 90 stored_count_is 5
  check "... the kept snap with its text" test "$(snap_last_note "$db" "$user")" = "$text3"
  # shellcheck disable=SC2016  # expanded by eval, at each try
  check "... and leave the outbox" wait_for 10 eval '! outbox_holds "$text3"'
  sleep 3
  shoot outbox-sent.png
  # Recent snaps, newest first: the kept snap, the refused-login note, the
  # snap after the restart, the second and the first snap of this run. Take
  # the first one back.
  snap_type "placeholder"
  sleep 1
  open_menu
  xdotool key Down Down Right Down Down Down Down
  sleep 0.5
  shoot recent-snaps.png
  xdotool key Return
  sleep 1
  snap_focus_notepad
  xdotool key ctrl+a ctrl+v
  sleep 2
  # Wine's clipboard may still be busy with the paste right after it (the
  # snap then shows "cannot open the clipboard"), and a loaded machine may
  # lose a key: up to three presses, each after any error box is closed.
  local try
  for try in 1 2 3; do
    snap_press
    wait_for 15 stored_count_is 6 && break
    dismiss_error_box
    sleep 2
  done
  check "\"Recent snaps\" put the first snap's text back on the clipboard" wait_for 40 stored_count_is 6
  check "... byte for byte" test "$(snap_sql "$db" "SELECT hex(body) FROM notes ORDER BY id DESC LIMIT 1")" = "$(hex_of "$text1")"
  app_quit
}
# Where a snap came from, and secrets that never leave. A program of our own
# (clipsource.exe) shows a window with a Japanese title and puts a copy on the
# clipboard as a browser does ("HTML Format" with its SourceURL) or as a
# password manager does (its marks); auto-copy is off, so the snap takes that
# copy as it is. A relay records what reaches the service; the balloons are
# read from Wine's trace of its tooltips (WINEDEBUG=+tooltips).
clip_pid=
clip_stop() {
  [ -n "$clip_pid" ] && kill "$clip_pid" 2>/dev/null && wait "$clip_pid" 2>/dev/null
  clip_pid=
}
clip_window() { xdotool search --onlyvisible --classname '^clipsource\.exe$' 2>/dev/null | head -1; }
clip_shown() { [ -n "$(clip_window)" ]; }
clip_copy() {  # title, text, clipsource options...
  clip_stop
  local title=$1 text=$2; shift 2
  printf '%s' "$title" >"$work/run/clip-title.txt"
  printf '%s' "$text" >"$work/run/clip.txt"
  (cd "$work/run" && exec wine ./clipsource.exe clip-title.txt clip.txt "$@" >>"$work/clip.log" 2>&1) &
  clip_pid=$!
  wait_for 30 clip_shown || return 1
  sleep 1
}
clip_press() {  # clicks into the copying program's window and presses the hotkey there
  local X Y WIDTH HEIGHT SCREEN WINDOW w
  w=$(clip_window)
  [ -n "$w" ] || return 1
  eval "$(xdotool getwindowgeometry --shell "$w" 2>/dev/null)"
  xdotool mousemove $((X + 100)) $((Y + 100)) click 1
  sleep 0.5
  xdotool key ctrl+shift+F9
}
balloons_titled() { grep -ac "SetTitleT.*title = L\"$1\"" "$work/wine.log"; }
balloons_exceed() { [ "$(balloons_titled "$1")" -gt "$2" ]; }  # title, count
files_state() { (cd "$work/run" && for f in outbox.dat history.dat; do [ -f "$f" ] && md5sum "$f" || echo "no $f"; done); }
last_upload_document() {  # the note document of the last upload the relay saw, decoded
  python3 - "$1" <<'PY'
import sys, urllib.parse
data = open(sys.argv[1], "rb").read()
posts = [p for p in data.split(b"POST ") if b"/posts/addpinleaf" in p.split(b"\r\n", 1)[0]]
body = posts[-1].split(b"\r\n\r\n", 1)[1]
field = b"data[Param][xmldata]="
body = body[body.index(field) + len(field):]
end = body.find(b"HTTP/1.")  # the answer follows in the capture
body = body[:end] if end >= 0 else body
sys.stdout.write(urllib.parse.unquote_plus(body.decode("ascii")).split("&")[0])
PY
}
source_suite() {
  local dir=$work/source
  rm -rf "$dir"; mkdir -p "$dir"
  db=$dir/pinleaf.db
  cp "$build/tests/e2e/clipsource.exe" "$work/run/" || { failed=$((failed + 1)); return; }
  (umask 077; printf '%s\n' "$password" >"$dir/password")
  check "source: pinleaf-server starts" \
    snap_start_server "$server" "$db" "$dir" --add-user "$user" --password-file "$dir/password"
  [ -n "$snap_url" ] || return
  local port=${snap_url#http://127.0.0.1:}; port=${port%%/*}
  python3 "$root/tests/e2e/relay.py" "$port" "$dir/capture.bin" >"$dir/relay.port" &
  relay_pid=$!
  wait_for 10 test -s "$dir/relay.port"
  local url
  url=http://127.0.0.1:$(head -1 "$dir/relay.port")/${snap_url#http://*/}
  env LC_ALL=C.UTF-8 python3 "$root/scripts/write-ini.py" "$ini" --url "$url" --id "$user" --password "$password" \
    --hotkey 120 --modifiers 6 --autocopy 0
  rm -f "$work/run/outbox.dat" "$work/run/history.dat"
  # Wine's explorer, which draws the balloons, is started anew by the client
  # and inherits its trace channels.
  wineserver -k 2>/dev/null
  timeout 30 wineserver -w 2>/dev/null
  : >"$work/wine.log"
  WINEDEBUG=+tooltips app_start
  local title="議事録 — 日本語のタイトル" page="https://example.com/news/article?id=42#part"

  # Switched off (the default): today's document, byte for byte.
  local text1="quoted with the switch off"
  clip_copy "$title" "$text1" --url "$page"
  clip_press
  check "source off: the snap stores the note" wait_for 40 stored_count_is 1
  local encoded
  encoded=$(printf '%s' "$text1" | od -An -tx1 -v | tr -d ' \n' | tr a-f A-F | sed 's/../%&/g')
  check "... as today's document: no title, the text alone" \
    env LC_ALL=C.UTF-8 python3 -c 'import re, sys; sys.exit(0 if re.fullmatch(
      r"<xml><post><title></title><body>" + re.escape(sys.argv[2]) +
      r"</body><color>11270143</color><paperid>\d{17}</paperid></post></xml>", sys.argv[1]) else 1)' \
      "$(last_upload_document "$dir/capture.bin")" "$encoded"

  # "Note where it came from": the menu's check item, above "Pair with the
  # service...", the separator and Quit.
  clip_stop
  open_menu
  xdotool key Up Up Up Return
  check "source: the tray menu's check item turns it on and saves it" wait_for 10 ini_has "snap_source=1"
  sleep 5
  local text2="引用: quoted from a page"
  clip_copy "$title" "$text2" --url "$page"
  clip_press
  check "source on: the snap stores the note" wait_for 40 stored_count_is 2
  check "... titled with the window's Japanese title and its program" \
    test "$(snap_sql "$db" "SELECT title FROM notes ORDER BY id DESC LIMIT 1")" = "$title (clipsource.exe)"
  check "... with the page's address as the last line, after one empty line" \
    test "$(snap_sql "$db" "SELECT hex(body) FROM notes ORDER BY id DESC LIMIT 1")" = \
    "$(hex_of "$(printf '%s\r\n\r\n%s' "$text2" "$page")")"
  sleep 6

  # Secrets: a balloon, no request, the outbox and the history untouched.
  local before requests balloons name
  local pem=$'-----BEGIN RSA PRIVATE KEY-----\r\nMIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun\r\n-----END RSA PRIVATE KEY-----'
  local -a names=("a fake access key" "a private key block" "a JSON web token" "a test card number")
  local -a texts=("aws_access_key_id = AKIAIOSFODNN7EXAMPLE" "$pem"
                  "Bearer eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U"
                  "card 4111 1111 1111 1111 exp 12/29")
  local i
  for i in "${!names[@]}"; do
    name=${names[$i]}
    before=$(files_state) requests=$(grep -c . "$dir/server.log") balloons=$(balloons_titled "not sent: looks like a secret")
    clip_copy "secret test" "${texts[$i]}"
    clip_press
    check "$name: the balloon says \"not sent: looks like a secret\"" \
      wait_for 20 balloons_exceed "not sent: looks like a secret" "$balloons"
    sleep 2
    check "... the service receives no request" test "$(grep -c . "$dir/server.log")" = "$requests"
    check "... outbox.dat and history.dat do not change" test "$(files_state)" = "$before"
  done
  shoot source-secret.png
  # A password manager's copy, marked by its formats: refused whatever it holds.
  local mark
  for mark in --exclude --no-cloud --no-history; do
    before=$(files_state) requests=$(grep -c . "$dir/server.log")
    balloons=$(balloons_titled "not sent: marked secret by its program")
    clip_copy "password manager" "an ordinary looking password $mark" "$mark"
    clip_press
    check "a copy marked $mark: the balloon says \"not sent: marked secret by its program\"" \
      wait_for 20 balloons_exceed "not sent: marked secret by its program" "$balloons"
    sleep 2
    check "... the service receives no request" test "$(grep -c . "$dir/server.log")" = "$requests"
    check "... outbox.dat and history.dat do not change" test "$(files_state)" = "$before"
  done
  check "no note was stored for any of them" stored_count_is 2
  clip_stop
  app_quit
  # The suites after this one type into notepad, which went with the
  # prefix's processes above.
  check "Wine's notepad starts again" snap_start_notepad "$work/wine.log"
  kill "$relay_pid" 2>/dev/null
  wait "$relay_pid" 2>/dev/null
  relay_pid=
}
snap_suite
snap_stop_server
[ -x "$server" ] && source_suite
snap_stop_server

# Pairing from the tray menu: no ID and no password, the code approved by the
# test through the service's page (signed in with curl), then a snap stored
# with the device's token alone.
pairing_suite() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  app_pid=
  wineserver -k 2>/dev/null
  timeout 30 wineserver -w 2>/dev/null
  # The account is this suite's own (local): the suites after it keep theirs.
  local dir=$work/pairing user=e2e-owner owner_password='owner pw' jar=$work/pairing/owner.cookies code page token
  db=$dir/pinleaf.db
  rm -rf "$dir"; mkdir -p "$dir"
  (umask 077; printf '%s\n' "$owner_password" >"$dir/password")
  check "pairing: pinleaf-server starts" \
    snap_start_server "$server" "$db" "$dir" --add-user "$user" --password-file "$dir/password"
  [ -n "$snap_url" ] || return
  base=/${snap_url#http://*/}
  # The browser Wine would start for the code's page is left out: the owner
  # approves with curl below.
  wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d true /f >/dev/null 2>&1
  env LC_ALL=C.UTF-8 python3 "$root/scripts/write-ini.py" "$ini" --url "$snap_url" --id '' --password '' \
    --hotkey 120 --modifiers 6 --autocopy 1
  check "... textsnap.exe starts with no ID and no password" app_start
  open_menu
  xdotool key Up Up Return  # "Pair with the service...", just above the separator and Quit
  pending_code() { snap_sql "$db" "SELECT user_code FROM device_grants WHERE state = 'pending' LIMIT 1"; }
  code_asked() { [ -n "$(pending_code)" ]; }
  check "... Pair with the service... asks the service for a code" wait_for 30 code_asked
  code=$(pending_code)
  curl -s -m 10 -c "$jar" -b "$jar" -o /dev/null --data-urlencode "data[User][username]=$user" \
    --data-urlencode "data[User][password]=$owner_password" "$snap_url/users/login"
  page=$(curl -s -m 10 -c "$jar" -b "$jar" "$snap_url/device?user_code=$code")
  token=$(printf '%s' "$page" | sed -n 's/.*name="token" value="\([0-9a-f]\{64\}\)".*/\1/p' | head -1)
  approved() {
    curl -s -m 10 -c "$jar" -b "$jar" --data "token=$token&user_code=$code&decision=approve" "$snap_url/device" |
      grep -q "may now add notes"
  }
  check "... the owner approves the code on the service's page" approved
  sealed() { [ -f "$ini" ] && tr -d '\r' <"$ini" | grep -q '^ini_online_token_protected=.'; }
  check "... paired within two polls: the token sealed in ini.ini" wait_for 20 sealed
  check "... and not kept in the clear" bash -c "! tr -d '\r' <'$ini' | grep -q '^ini_online_token='"
  check "pairing: Wine's notepad starts" snap_start_notepad "$work/wine.log"
  local text="paired under Wine: 日本語"
  snap_type "$text"
  check "a snap of the paired device stores the note" snap_until_stored 1 "$text"
  check "... with the token: through the notes API" test "$(snap_requests "$dir" "POST $base/api/v1/notes")" -ge 1
  check "... and no sign-in but the owner's" test "$(snap_requests "$dir" "POST $base/users/login")" = 1
  check "... nor a probe" test "$(snap_requests "$dir" "GET $base/posts/nop/")" = 0
  app_quit
}
[ -x "$server" ] && pairing_suite
snap_stop_server

# The snap over https: pinleaf-server with a self-signed certificate that
# ini.ini pins, reached through a relay that records every byte on the way;
# then the same without the pin, which the client refuses with an error box.
relay_pid=
https_suite() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  app_pid=
  local dir=$work/https
  db=$dir/pinleaf.db
  rm -rf "$dir"; mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
  local pin
  pin=$(openssl x509 -in "$dir/cert.pem" -noout -fingerprint -sha256 | sed 's/.*=//')
  (umask 077; printf '%s\n' "$password" >"$dir/password")
  check "pinleaf-server starts with --tls-cert and --tls-key" \
    snap_start_server "$server" "$db" "$dir" --tls-cert "$dir/cert.pem" --tls-key "$dir/key.pem" --add-user "$user" \
    --password-file "$dir/password"
  [ -n "$snap_url" ] || return
  local port=${snap_url##*:}; port=${port%%/*}
  python3 "$root/tests/e2e/relay.py" "$port" "$dir/capture.bin" >"$dir/relay.port" &
  relay_pid=$!
  wait_for 10 test -s "$dir/relay.port"
  local url
  url=https://localhost:$(head -1 "$dir/relay.port")/${snap_url#https://*/}
  env LC_ALL=C.UTF-8 python3 "$root/scripts/write-ini.py" "$ini" --url "$url" --id "$user" --password "$password" \
    --hotkey 120 --modifiers 6 --autocopy 1 --cert-sha256 "$pin"
  app_start
  local text3="over https: 日本語 & <secret>"
  snap_type "$text3"
  check "https (pinned certificate): the snap stores the note" snap_until_stored 1 "$text3"
  check "... byte for byte" test "$(snap_sql "$db" "SELECT hex(body) FROM notes")" = "$(hex_of "$text3")"
  check "... and the relay saw traffic" test -s "$dir/capture.bin"
  local form_password
  form_password=$(env LC_ALL=C.UTF-8 python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1].encode("utf-8"), safe=""), end="")' "$password")
  check "... in which neither the password nor the request appears in clear" \
    python3 - "$dir/capture.bin" "$password" "$form_password" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
secrets = [sys.argv[2].encode("utf-8"), sys.argv[2].encode("cp932"), sys.argv[3].encode(), b"p&ss", b"data[User]",
           b"data%5BUser", b"POST ", b"over https"]
found = [s for s in secrets if s in data]
print("found in the capture:", found) if found else None
sys.exit(1 if found or not data.startswith(b"\x16\x03") else 0)
PY
  app_quit

  # Without the pin the self-signed certificate is not trusted.
  env LC_ALL=C.UTF-8 python3 "$root/scripts/write-ini.py" "$ini" --url "$url" --id "$user" --password "$password" \
    --hotkey 120 --modifiers 6 --autocopy 1
  local before
  before=$(grep -c . "$dir/server.log")
  app_start
  snap_type "never sent"
  snap_press
  local title="^text snap for pinleaf online\$"
  check "https without the pin: the snap ends in an error box with the program's title" wait_for 40 window_shown "$title"
  sleep 1
  shoot https-untrusted.png
  check "... and the server received no request" test "$(grep -c . "$dir/server.log")" = "$before"
  # shellcheck disable=SC2034  # set by the eval of xdotool's --shell output
  local box X Y WIDTH HEIGHT SCREEN WINDOW
  box=$(xdotool search --onlyvisible --name "$title" | head -1)
  eval "$(xdotool getwindowgeometry --shell "$box")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) sleep 0.3 key Return
  wait_for 10 window_gone "$title"
  app_quit
  kill "$relay_pid" 2>/dev/null
  wait "$relay_pid" 2>/dev/null
  relay_pid=
}
[ -x "$server" ] && https_suite
snap_stop_server

finish
