# The rooms of the share labs and their checks, sourced by the FUSE lab (share_lab.sh) and the
# VM lab (vm_lab/guest.sh): run_room, whole_loads, exclusive_race, join_leave, kind_is, alternate.
#
# The sourcing lab defines say (how its lines start) and sets
#   roomtool  the roomtool program the copies run;
#   here      the tests/ folder (share_lab_windows.py, share_lab_files.py);
#   lab       the lab's temporary folder (runs/ is made under it);
#   posts, interval_ms  each copy's posts and the time between them;
#   pids      an array, to which every process started here is added for the lab to end;
#   smb_password  the Samba user's password, for the Windows copies (LAB_SMB_CONF is
#             $lab/smb/client.conf).
# fail counts into failures.

fail() {
  say "FAILED: $*"
  failures=$((failures + 1))
}

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}

mounted() { grep -q " $1 " /proc/self/mountinfo; }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
have() { command -v "$1" >/dev/null 2>&1 || [ -x "$1" ]; }
python=/usr/bin/python3
# Sets of lines are sorted and compared byte by byte.
sort() { LC_ALL=C command sort "$@"; }
comm() { LC_ALL=C command comm "$@"; }

banner=$'--Velodi2 ChatSystem--\r'

# A room's chat file: `old N` down to `old 1`, newest first, then the banner, CR LF ends.
room_text() {
  [ "$1" -gt 0 ] && seq "$1" -1 1 | sed 's/^/old /; s/$/\r/'
  printf -- '--Velodi2 ChatSystem--\r\n'
}

# The name of a run's folder under runs/.
run_folder() { echo "$lab/runs/${1//[^A-Za-z0-9]/-}"; }

# Removes the $cut lines right above the banner of the server's chat file, once every copy of
# ours has two lines in it (each has then read the room), as a change made by hand under the
# room's lock file; checks that the lines removed were the oldest old lines.
cut_bottom() {
  local name=$1 out=$2 server_file=$3 c ready p alive
  shift 3
  while :; do
    ready=1
    for c in "$@"; do grep -qaxF "$c >line 2"$'\r' "$server_file" || { ready=0; break; }; done
    [ "$ready" -eq 1 ] && break
    # A copy whose second post failed: the posting is over before all are in.
    grep -qlx posted "$out"/*.out 2>/dev/null && break
    alive=0
    for p in "${copies[@]}"; do kill -0 "$p" 2>/dev/null && alive=$((alive + 1)); done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
  done
  if ! timeout 90 "$python" "$here/share_lab_files.py" cut "$server_file" "$cut" >"$out/cut.txt" 2>&1; then
    fail "$name: the lines above the banner could not be cut: $(head -n 3 "$out/cut.txt")"
  elif ! cmp -s "$out/cut.txt" <(seq "$cut" -1 1 | sed 's/^/old /'); then
    fail "$name: the cut removed $(tr '\n' ',' <"$out/cut.txt"), not the $cut oldest old lines"
  fi
}

# Runs copies of the program in one room and prints the figures; checks them.
#   run_room NAME EXPECT OLD SERVER_FILE WHERE...
# The room starts with OLD old lines. WHERE is a word for each copy: the chat file's path for a
# copy of ours (c0, c1, ...), or "windows" for a Windows copy over SMB (w0, ...; the Samba
# share's chat.txt). Each copy makes $posts posts, one every $interval_ms. EXPECT is
#  - "none": no line lost, none reported, none broken;
#  - "reported": no old line lost, none broken, and every line of ours that is lost reported;
#  - "windows": every line of ours and every old line lost reported (a Windows copy's line lost
#    is only told: a Windows copy saves with no hold after its load, and a line one of them
#    loses to another was seen by a copy of ours only if one of ours loaded in between);
#  - "figures": only told.
# With $cut set (to N), the N oldest old lines are removed on the server while the copies post
# (cut_bottom), and every copy of ours must then report them. A line counts as reported when any
# copy of ours printed it as "lost LINE" or "gone LINE". The lines left are read from the
# server's own disk at the end.
run_room() {
  local name=$1 expect=$2 old=$3 server_file=$4
  shift 4
  local where=("$@") n=$# cut=${cut:-0}
  local out
  out=$(run_folder "$name")
  mkdir -p "$out"
  room_text "$old" >"$server_file"
  sleep 0.3
  local i ours=() theirs=() copies=()
  for ((i = 0; i < n; i++)); do
    if [ "${where[$i]}" = windows ]; then
      theirs+=("w$i")
      LAB_SMB_USER=root LAB_SMB_PASSWORD="$smb_password" LAB_SMB_CONF="$lab/smb/client.conf" timeout 600 "$python" \
        "$here/share_lab_windows.py" 127.0.0.1 room chat.txt "w$i" "$posts" "$interval_ms" "$out/stop" \
        >"$out/w$i.out" 2>&1 &
      copies+=($!)
    else
      ours+=("c$i")
      timeout 600 "$roomtool" copy "${where[$i]}" "c$i" --posts "$posts" --interval-ms "$interval_ms" \
        --until "$out/stop" >"$out/c$i.out" 2>&1 &
      copies+=($!)
    fi
  done
  pids+=("${copies[@]}")
  local started=$SECONDS
  [ "$cut" -gt 0 ] && cut_bottom "$name" "$out" "$server_file" "${ours[@]}"
  # Until every copy has posted, or every copy still running has (one that fails at its start
  # ends without; one that hangs ends at its timeout).
  local done_posting alive p
  while :; do
    done_posting=$(grep -lx posted "$out"/[cw]*.out 2>/dev/null | wc -l)
    [ "$done_posting" -ge "$n" ] && break
    alive=0
    for p in "${copies[@]}"; do kill -0 "$p" 2>/dev/null && alive=$((alive + 1)); done
    if [ "$alive" -le "$done_posting" ]; then
      # In a room only told, that is told too.
      local tell=fail
      [ "$expect" = figures ] && tell=say
      "$tell" "$name: only $done_posting of $n copies finished posting:" \
        "$(grep -hv '^posted\|^lost\|^gone\|^failed\|^ok ' "$out"/[cw]*.out | head -n 3)"
      break
    fi
    sleep 0.1
  done
  sleep 1
  touch "$out/stop"
  wait "${copies[@]}"
  local seconds=$((SECONDS - started))
  # A share client may still be putting a copy's last save in place (gvfs replaces a file by
  # removing it and renaming the new one in): a room missing at the first look is looked for
  # again, and that is told.
  local look read=""
  for look in 1 2 3 4 5; do
    if timeout 60 "$roomtool" load "$server_file" >"$out/final.txt" 2>"$out/final.err"; then
      read=yes
      break
    fi
    say "$name: the room could not be read at look $look: $(cat "$out/final.err")"
    sleep 1
  done
  [ -n "$read" ] || fail "$name: the room cannot be read"

  # The lines as sets, without CR: those of posts that went through, those left, those told.
  tr -d '\r' <"$out/final.txt" >"$out/lines.txt"
  sort -u "$out/lines.txt" >"$out/present.txt"
  local copy
  # A copy that finished posting posted every line it did not say failed; of one killed before
  # (a call that hung), only the lines it said went through ("ok K") count.
  for copy in "${ours[@]}" "${theirs[@]}"; do
    awk -v copy="$copy" -v posts="$posts" '
      /^failed [0-9]+:/ { sub(":.*", "", $2); failed[$2] = 1 }
      /^ok [0-9]+$/ { ok[$2] = 1 }
      /^posted$/ { finished = 1 }
      END { for (k = 1; k <= posts; k++) if (finished ? !(k in failed) : (k in ok)) print copy " >line " k }' \
      "$out/$copy.out"
  done | sort -u >"$out/expected.txt"
  [ "$old" -gt "$cut" ] && seq $((cut + 1)) "$old" | sed 's/^/old /' | sort -u >"$out/old.txt" || : >"$out/old.txt"
  comm -23 "$out/expected.txt" "$out/present.txt" >"$out/lost.txt"
  comm -23 "$out/old.txt" "$out/present.txt" >"$out/old-lost.txt"
  cat "$out"/c*.out | sed -n 's/^\(lost\|gone\) //p' | tr -d '\r' | sort -u >"$out/told.txt"
  sort "$out/lost.txt" "$out/old-lost.txt" | comm -23 - "$out/told.txt" >"$out/unreported.txt"
  grep -v '^w' "$out/unreported.txt" >"$out/unreported-ours.txt"

  local total=$((${#ours[@]} * posts + ${#theirs[@]} * posts)) posted lost lost_ours old_lost unreported told back
  posted=$(wc -l <"$out/expected.txt")
  lost=$(wc -l <"$out/lost.txt")
  lost_ours=$(grep -c '^c' "$out/lost.txt")
  old_lost=$(wc -l <"$out/old-lost.txt")
  unreported=$(wc -l <"$out/unreported.txt")
  told=$(wc -l <"$out/told.txt")
  back=$(comm -12 "$out/told.txt" "$out/present.txt" | wc -l)
  local broken doubled resets bottom
  broken=$(grep -avcx -e $'[cw][0-9][0-9]* >line [0-9][0-9]*\r' -e $'old [0-9][0-9]*\r' -e $'\r' -e "$banner" \
    "$out/final.txt")
  doubled=$(grep -ax -e '[cw][0-9][0-9]* >line [0-9][0-9]*' -e 'old [0-9][0-9]*' "$out/lines.txt" | sort | uniq -d | wc -l)
  resets=$(grep -lx reset "$out"/c*.out 2>/dev/null | wc -l)
  bottom=$(grep -av '^$' "$out/lines.txt" | tail -n 1)

  local whose="" failed_whose="" posted_ours
  posted_ours=$(grep -c '^c' "$out/expected.txt")
  if [ "${#theirs[@]}" -gt 0 ]; then
    whose=" (ours $lost_ours, the Windows copies' $((lost - lost_ours)))"
    failed_whose=" (ours $((${#ours[@]} * posts - posted_ours)), the Windows copies' $((${#theirs[@]} * posts - posted + posted_ours)))"
  fi
  say "$name: copies=$n posts=$total posted=$posted failed=$((total - posted))$failed_whose lost=$lost$whose" \
    "old_lines=$old old_lost=$old_lost reported=$((lost + old_lost - unreported)) unreported=$unreported" \
    "told=$told (back in the file at the end: $back) broken_lines=$broken doubled=$doubled resets=$resets" \
    "(${seconds}s)"
  local line
  head -n 5 "$out/unreported.txt" | while read -r line; do say "$name: $line was lost and not reported"; done
  # Why posts of ours failed: each message once, with how often and after how long at most, the
  # paths in it left out.
  cat "$out"/c*.out | sed -n 's/^failed [0-9]*: //p' | sed -E 's#[^ ]*/[^ ]*#FILE#g' |
    awk '{ ms = 0; if (match($0, / \(after [0-9]+ ms\)$/)) { ms = substr($0, RSTART + 8) + 0; $0 = substr($0, 1, RSTART - 1) }
           n[$0]++; if (ms > most[$0]) most[$0] = ms }
         END { for (m in n) printf "%d x %s, after at most %d ms\n", n[m], m, most[m] }' | sort -rn | head -n 4 |
    while read -r line; do say "$name: failed posts of ours: $line"; done

  if [ "$cut" -gt 0 ]; then
    local k c all=0 stayed=0 missed=""
    for c in "${ours[@]}"; do
      local every=1
      for k in $(seq 1 "$cut"); do
        grep -qx -e "gone old $k" -e "lost old $k" "$out/$c.out" || every=0
      done
      all=$((all + every))
      [ "$every" -eq 1 ] || missed+=" $c"
    done
    for k in $(seq 1 "$cut"); do grep -qxF "old $k" "$out/present.txt" || stayed=$((stayed + 1)); done
    say "$name: the $cut lines cut from outside: reported gone by $all of ${#ours[@]} copies${missed:+ (not by$missed)}," \
      "still cut at the end: $stayed of $cut"
    [ "$all" -eq "${#ours[@]}" ] || fail "$name: not every copy reported the lines cut from outside"
    [ "$stayed" -eq "$cut" ] || fail "$name: a line cut from outside was written back"
  fi

  [ "$expect" = figures ] && return
  if [ "$expect" = windows ]; then
    [ -s "$out/unreported-ours.txt" ] && fail "$name: lines of ours or old lines lost that no copy reported"
    [ "$resets" -eq 0 ] || fail "$name: $resets copies took the room for reset"
    return
  fi
  [ "$unreported" -eq 0 ] || fail "$name: lost lines that no copy reported"
  [ "$resets" -eq 0 ] || fail "$name: $resets copies took the room for reset"
  [ "$old_lost" -eq 0 ] || fail "$name: $old_lost old lines lost"
  [ "$broken" -eq 0 ] || fail "$name: $broken broken lines"
  [ "$doubled" -eq 0 ] || fail "$name: $doubled lines there twice"
  [ "$bottom" = "${banner%$'\r'}" ] || fail "$name: the banner is not at the bottom (\"$bottom\" is)"
  if [ "$expect" = none ] && [ $((lost + told)) -ne 0 ]; then fail "$name: lines lost on one mount"; fi
}

# A load through one mount right after a write through the other gets the whole file, as the
# server's disk has it.
#   whole_loads NAME WRITE_PATH READ_PATH SERVER_PATH
whole_loads() {
  local name=$1 w=$2 r=$3 server=$4 cut=0 round
  for round in $(seq 1 20); do
    timeout 20 "$roomtool" load "$r" >/dev/null 2>&1  # the reading side has the old size cached
    timeout 20 bash -c 'printf "line %d of a file that grows\r\n" $(seq 1 "$2") >"$1"' _ "$w" $((round * 7))
    sleep 0.05
    if ! cmp -s <(timeout 20 "$roomtool" load "$r" 2>/dev/null) "$server"; then
      cut=$((cut + 1))
    fi
  done
  say "$name: loads through the other mount right after a write: $cut of 20 not whole"
  [ "$cut" -eq 0 ] || fail "$name: loads came back cut short"
}

# Two processes, one in each folder, make one file with an exclusive create at the same moment,
# 20 times: the server must let exactly one of them make it each time, or the lock files do not
# keep copies behind the two mounts apart. MUST is "must" (a failure when not) or "told". WAY
# "mkdir" races to make a folder instead, which is only told.
#   exclusive_race NAME FOLDER_A FOLDER_B MUST [mkdir]
exclusive_race() {
  local name=$1 a=$2 b=$3 must=$4 way=${5:-create} what="an exclusive create" got summary
  [ "$way" = mkdir ] && what="a mkdir"
  got=$(timeout 300 "$python" "$here/share_lab_files.py" race "$a" "$b" "$way-race" 20 "$way" 2>&1)
  summary=$(head -n 1 <<<"$got")
  if [ "$summary" = "rounds=20 one=20 both=0 neither=0" ]; then
    say "$name: $what raced through both is atomic ($summary)"
    return
  fi
  say "$name: $what raced through both is NOT atomic ($summary)"
  tail -n +2 <<<"$got" | head -n 3 | while read -r line; do say "$name: $line"; done
  [ "$must" = must ] && fail "$name: $what is not atomic across the two"
}

# The join and leave race through two mounts of one folder: in a chat log file at 0, ten joins
# at once (five through each mount) must count exactly 10 on the server's disk; then, with the
# chat file holding old lines, eight leaves at once (four through each) must leave exactly 2,
# write their eight leave lines and never reset the chat file. Five rounds.
#   join_leave NAME SERVER_FOLDER FOLDER_A FOLDER_B
join_leave() {
  local name=$1 server=$2 a=$3 b=$4 rounds=5 old=20
  local out
  out=$(run_folder "$name")
  mkdir -p "$out" "$server/room"
  sleep 0.5
  local round i p count joined left leave_lines old_left broken bottom resets=0 lost_leaves=0 lost_old=0
  local broken_all=0 no_banner=0
  local join_failed=0 leave_failed=0 join_drift=0 leave_drift=0 off_count=0 jobs
  # The count on the server's disk, or "none" when line 0 is no number.
  count_now() {
    local c
    c=$(head -n 1 "$server/room/log.txt" | tr -d '\r')
    [[ $c =~ ^[0-9]+$ ]] && echo "$c" || echo none
  }
  for round in $(seq 1 $rounds); do
    printf '0\r\n' >"$server/room/log.txt"
    room_text "$old" >"$server/room/chat.txt"
    sleep 0.5
    jobs=()
    for i in $(seq 1 10); do
      local dir=$a
      [ $((i % 2)) -eq 0 ] && dir=$b
      timeout 120 "$roomtool" join "$dir/room/log.txt" >"$out/join-$round-$i.out" 2>&1 &
      jobs+=($!)
    done
    pids+=("${jobs[@]}")
    joined=0
    for p in "${jobs[@]}"; do wait "$p" && joined=$((joined + 1)); done
    join_failed=$((join_failed + 10 - joined))
    count=$(count_now)
    if [ "$count" = none ]; then
      fail "$name: round $round: the count after the joins is no number"
      continue
    fi
    join_drift=$((join_drift + (count > joined ? count - joined : joined - count)))
    [ "$count" -eq 10 ] || {
      off_count=$((off_count + 1))
      say "$name: round $round: the count after 10 joins ($joined went through) is $count"
    }
    local before=$count
    jobs=()
    for i in $(seq 1 8); do
      local dir=$a
      [ $((i % 2)) -eq 0 ] && dir=$b
      timeout 120 "$roomtool" leave "$dir/room/chat.txt" "$dir/room/log.txt" "l$i" >"$out/leave-$round-$i.out" 2>&1 &
      jobs+=($!)
    done
    pids+=("${jobs[@]}")
    left=0
    for p in "${jobs[@]}"; do wait "$p" && left=$((left + 1)); done
    leave_failed=$((leave_failed + 8 - left))
    count=$(count_now)
    if [ "$count" = none ]; then
      fail "$name: round $round: the count after the leaves is no number"
      continue
    fi
    local should=$((before - left))
    leave_drift=$((leave_drift + (count > should ? count - should : should - count)))
    [ "$count" -eq 2 ] || {
      off_count=$((off_count + 1))
      say "$name: round $round: the count after 8 leaves ($left went through) is $count"
    }
    timeout 60 "$roomtool" load "$server/room/chat.txt" >"$out/chat-$round.txt"
    leave_lines=0
    for i in $(seq 1 8); do
      grep -qaxF "l${i}さんが退室しました"$'\r' "$out/chat-$round.txt" && leave_lines=$((leave_lines + 1))
    done
    old_left=$(grep -acx $'old [0-9][0-9]*\r' "$out/chat-$round.txt")
    broken=$(grep -avcx -e $'l[1-8]さんが退室しました\r' -e $'old [0-9][0-9]*\r' -e $'\r' -e "$banner" \
      "$out/chat-$round.txt")
    # Reset: no old line left and the banner at the bottom (leave lines may have come since).
    bottom=$(grep -av $'^\r$' "$out/chat-$round.txt" | tail -n 1)
    if [ "$old_left" -eq 0 ] && [ "$bottom" = "$banner" ]; then
      resets=$((resets + 1))
      say "$name: round $round: the chat file was reset"
    elif [ "$bottom" != "$banner" ]; then
      no_banner=$((no_banner + 1))
      say "$name: round $round: the banner is not at the bottom of the chat file"
    fi
    # A leave that failed may not have written its line; one that went through must have.
    [ "$leave_lines" -lt "$left" ] && lost_leaves=$((lost_leaves + left - leave_lines))
    lost_old=$((lost_old + (old > old_left ? old - old_left : 0)))
    broken_all=$((broken_all + broken))
  done
  say "$name: rounds=$rounds joins=$((rounds * 10)) failed=$join_failed count_drift=$join_drift;" \
    "leaves=$((rounds * 8)) failed=$leave_failed count_drift=$leave_drift; counts off=$off_count" \
    "resets=$resets leave_lines_lost=$lost_leaves old_lost=$lost_old broken_lines=$broken_all" \
    "banner_gone=$no_banner"
  local message
  message=$(cat "$out"/join-*.out "$out"/leave-*.out 2>/dev/null | head -n 1)
  [ -n "$message" ] && say "$name: a join or leave said: $message"
  # The count must be exact for the joins and leaves that went through; one that failed told its
  # error (a lock in the way past the wait), as a post does.
  [ $((join_drift + leave_drift)) -eq 0 ] || fail "$name: the count drifted from the joins and leaves that went through"
  [ "$resets" -eq 0 ] || fail "$name: the chat file was reset with copies still in the room"
  [ "$lost_leaves" -eq 0 ] || fail "$name: $lost_leaves leave lines lost"
  [ "$lost_old" -eq 0 ] || fail "$name: $lost_old old lines lost"
  [ "$broken_all" -eq 0 ] || fail "$name: $broken_all broken lines"
  [ "$no_banner" -eq 0 ] || fail "$name: the banner went from the bottom of the chat file"
}

# Word lists: $3 words, $1 for copies 0, 2, 4, ..., $2 for copies 1, 3, 5, ...
alternate() {
  local i
  for ((i = 0; i < ${3:-10}; i++)); do
    [ $((i % 2)) -eq 0 ] && echo "$1" || echo "$2"
  done
}

# Checks the kind roomtool names for a path.
kind_is() {
  local got
  got=$(timeout 20 "$roomtool" share "$1" | cut -d: -f1)
  if [ "$got" = "$2" ]; then
    say "kind of $3: $got"
  else
    fail "kind of $3: $got, not $2"
  fi
}
