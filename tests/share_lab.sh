#!/usr/bin/env bash
# The share lab: rooms on real network shares, brought up on this machine.
#
#   bash tests/share_lab.sh ROOMTOOL
#
# In a network, mount and process namespace of its own (so only its own loopback is reached,
# the standard ports are its own, its mounts are seen by no one else, and every process it
# starts ends with it), it starts
#  - an SSH server with two sshfs mounts of one folder (two machines reaching one share),
#  - a Samba server with two smbnetfs mounts of one share,
#  - GNOME's share client twice (two gvfsd and gvfsd-fuse, each on a private session bus of its
#    own, each with an smb:// mount of the same Samba share: two machines),
# each server with its own state folder under a temporary folder, and copies of the program on
# Windows emulated over real SMB with real sharing modes (share_lab_windows.py, Samba's Python
# client library). Then it runs copies of `roomtool copy` on the mounts and checks:
#  - the mount's kind is named right for each mount;
#  - an exclusive create (O_CREAT | O_EXCL, as the lock files are made) raced through two mounts
#    at the same moment is won by exactly one of the two, 20 times (share_lab_files.py): it
#    must be for sshfs, smbnetfs and gvfs; for the mixed pairs, and for a mkdir raced the same
#    way, it is only told;
#  - a load through one mount right after a write through the other gets the whole file;
#  - in a room of 20,000 old lines ("old 1" just above the banner, "old 20000" on top), ten
#    copies on one mount (sshfs, smbnetfs) lose no line, report none, and leave the room whole:
#    no old line lost, no line broken (one that is neither a copy's "cN >line K", an old line,
#    an empty line nor the banner) or there twice, the banner at the bottom; so do two copies on
#    one gvfs mount in a room of 3,000 old lines;
#  - across two mounts (ten copies on two sshfs or two smbnetfs mounts; a copy on each gvfs
#    instance), in a room of 20,000 old lines, the room is left whole as above, and every line
#    of ours that is lost was reported by one of our copies ("lost LINE" by its own copy, or
#    "gone LINE" by any); so is a room with a copy on each gvfs instance beside eight on the
#    smbnetfs mounts;
#  - beside the Windows copies (a room of 200 old lines), every line of ours and every old line
#    lost was reported by one of our copies (the Windows copies' lines lost are told);
#  - the two oldest lines above the banner, removed on the server by hand (under the room's lock
#    file) while copies on two sshfs mounts post, stay removed, are reported "gone" by every
#    copy, and no copy takes the room for reset;
#  - ten joins at once through two mounts (sshfs, smbnetfs) count exactly ten in a chat log file
#    at 0, and eight leaves at once then leave exactly two and their eight leave lines, with the
#    chat file not reset; five rounds each;
#  - a post through gvfs-fuse goes through.
# It prints the figures of each room: posts, posted, failed, lost (ours and the Windows
# copies'), old lines lost, reported, broken; of each join and leave race the count's drift. A
# stack whose server or client cannot be started is skipped with a message saying why; the lab
# fails only when a check fails. Needs root (namespaces, FUSE mounts). Every call that could
# hang on a FUSE mount runs under a timeout, and the whole lab under one.
#
# SHARE_LAB_STACKS picks the stacks to run (default "sshfs smbnetfs windows gvfs"); with
# SHARE_LAB_KEEP set to a folder, the copies' outputs and the rooms as they ended are kept there;
# SHARE_LAB_THEN is a command run inside the lab at the end, with the mounts still up and LAB
# naming the lab's folder (mnt/ssh1, mnt/smb1/127.0.0.1/room, gvfs/..., gvfs2/..., share/...),
# to try the program there by hand.
set -uo pipefail

roomtool=$(realpath "$1")
here=$(dirname "$(realpath "$0")")

say() { echo "share lab: $*"; }

if [ -z "${SHARE_LAB_INSIDE:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    say "skipped: needs root for its namespaces and FUSE mounts"
    exit 0
  fi
  if ! unshare --net --mount --pid --fork --mount-proc true 2>/dev/null; then
    say "skipped: no network, mount and process namespace can be made here"
    exit 0
  fi
  # The lab's shell is the first process of its process namespace: when it ends, every process
  # left in there (a session bus, a gvfsd that its bus started) is ended with it.
  exec timeout --kill-after=10 900 unshare --net --mount --propagation private --pid --fork --mount-proc \
    --kill-child=TERM env SHARE_LAB_INSIDE=1 bash "$0" "$@"
fi

# --- inside the namespaces --------------------------------------------------------------------

ip link set lo up
lab=$(mktemp -d -t share-lab.XXXXXX)
failures=0
pids=()
# Process groups of their own (servers and session buses, with what they start), ended whole.
groups=()
# The host's /run stays untouched: the SSH server wants its privilege separation folder there.
mount -t tmpfs -o mode=755 share-lab-run /run
mkdir -p /run/sshd

stacks=" ${SHARE_LAB_STACKS:-sshfs smbnetfs windows gvfs} "
wanted() { [[ $stacks == *" $1 "* ]]; }

cleanup() {
  exec 2>/dev/null
  touch "$lab/stop-gvfs" "$lab/stop-gvfs2"
  [ -n "${SHARE_LAB_KEEP:-}" ] && mkdir -p "$SHARE_LAB_KEEP" && cp -r "$lab/runs/." "$SHARE_LAB_KEEP/"
  # FUSE mounts first (lazily: a hung client must not hold up the end), then the servers.
  for m in $(awk -v lab="$lab" '$5 ~ "^"lab {print $5}' /proc/self/mountinfo | sort -r); do
    timeout 10 fusermount3 -u -z "$m" 2>/dev/null || umount -l "$m" 2>/dev/null
  done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for g in "${groups[@]}"; do kill -- "-$g" 2>/dev/null; done
  sleep 0.5
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  for g in "${groups[@]}"; do kill -9 -- "-$g" 2>/dev/null; done
  rm -rf --one-file-system "$lab"
}
trap cleanup EXIT
trap 'exit 1' TERM INT HUP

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
posts=20
interval_ms=120
# The old lines of the rooms reached through two mounts, and of the others.
big_room=20000
small_room=200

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
#    loses to another was seen by a copy of ours only if one of ours loaded in between).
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
      fail "$name: only $done_posting of $n copies finished posting:" \
        "$(grep -hv '^posted\|^lost\|^gone\|^failed' "$out"/[cw]*.out | head -n 3)"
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
  for copy in "${ours[@]}" "${theirs[@]}"; do
    awk -v copy="$copy" -v posts="$posts" '
      /^failed [0-9]+:/ { sub(":.*", "", $2); failed[$2] = 1 }
      END { for (k = 1; k <= posts; k++) if (!(k in failed)) print copy " >line " k }' "$out/$copy.out"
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

  local whose=""
  [ "${#theirs[@]}" -gt 0 ] && whose=" (ours $lost_ours, the Windows copies' $((lost - lost_ours)))"
  say "$name: copies=$n posts=$total posted=$posted failed=$((total - posted)) lost=$lost$whose" \
    "old_lines=$old old_lost=$old_lost reported=$((lost + old_lost - unreported)) unreported=$unreported" \
    "told=$told (back in the file at the end: $back) broken_lines=$broken doubled=$doubled resets=$resets" \
    "(${seconds}s)"
  local line
  head -n 5 "$out/unreported.txt" | while read -r line; do say "$name: $line was lost and not reported"; done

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

mkdir -p "$lab/runs" "$lab/local"
kind_is "$lab" local "the lab's own folder"
have "$python" || { say "no python3: the exclusive create races and the cut are not run"; }
have "$python" && exclusive_race "the lab's own folder" "$lab/local" "$lab/local" told

# --- sshfs ------------------------------------------------------------------------------------

start_ssh() {
  have /usr/sbin/sshd && have sshfs || { say "sshfs skipped: openssh-server or sshfs is not installed"; return 1; }
  local s="$lab/ssh"
  mkdir -p "$s" "$lab/share/ssh" "$lab/mnt/ssh1" "$lab/mnt/ssh2"
  ssh-keygen -q -t ed25519 -N '' -f "$s/host_key" && ssh-keygen -q -t ed25519 -N '' -f "$s/user_key" || return 1
  cp "$s/user_key.pub" "$s/authorized_keys"
  cat >"$s/sshd_config" <<EOF
Port 22
ListenAddress 127.0.0.1
HostKey $s/host_key
PidFile $s/sshd.pid
AuthorizedKeysFile $s/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
EOF
  /usr/sbin/sshd -D -e -f "$s/sshd_config" >"$s/sshd.log" 2>&1 &
  pids+=($!)
  wait_for 10 listening 22 || { say "sshfs skipped: the SSH server did not start: $(tail -n 3 "$s/sshd.log")"; return 1; }
  local m
  for m in 1 2; do
    sshfs -f -o "IdentityFile=$s/user_key,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,LogLevel=ERROR" \
      "root@127.0.0.1:$lab/share/ssh" "$lab/mnt/ssh$m" >"$s/sshfs$m.log" 2>&1 &
    pids+=($!)
    wait_for 15 mounted "$lab/mnt/ssh$m" || { say "sshfs skipped: mount $m failed: $(tail -n 3 "$s/sshfs$m.log")"; return 1; }
  done
}

if wanted sshfs && start_ssh; then
  ssh1="$lab/mnt/ssh1"
  ssh2="$lab/mnt/ssh2"
  kind_is "$ssh1" "fuse sshfs" "an sshfs mount"
  if have "$python"; then
    exclusive_race "sshfs" "$ssh1" "$ssh2" must
    exclusive_race "sshfs and the SSH server's own disk" "$ssh1" "$lab/share/ssh" told
    exclusive_race "sshfs" "$ssh1" "$ssh2" told mkdir
  fi
  whole_loads "sshfs" "$ssh1/grow.txt" "$ssh2/grow.txt" "$lab/share/ssh/grow.txt"
  run_room "sshfs, one mount" none "$big_room" "$lab/share/ssh/chat.txt" $(alternate "$ssh1/chat.txt" "$ssh1/chat.txt")
  run_room "sshfs, two mounts" reported "$big_room" "$lab/share/ssh/chat.txt" \
    $(alternate "$ssh1/chat.txt" "$ssh2/chat.txt")
  have "$python" && cut=2 run_room "sshfs, two mounts, the two oldest lines cut on the server" reported 50 \
    "$lab/share/ssh/chat.txt" $(alternate "$ssh1/chat.txt" "$ssh2/chat.txt")
  join_leave "sshfs, joins and leaves through two mounts" "$lab/share/ssh" "$ssh1" "$ssh2"
fi

# --- Samba: smbnetfs and the Windows copies -------------------------------------------------

smb_password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

start_smb() {
  have smbd && have smbpasswd || { say "Samba skipped: samba is not installed"; return 1; }
  local s="$lab/smb"
  mkdir -p "$s"/{lock,state,cache,pid,private,ncalrpc,log} "$lab/share/smb"
  cat >"$s/smb.conf" <<EOF
[global]
  server role = standalone server
  smb ports = 445
  interfaces = 127.0.0.1
  bind interfaces only = yes
  disable netbios = yes
  server min protocol = SMB2
  lock directory = $s/lock
  state directory = $s/state
  cache directory = $s/cache
  pid directory = $s/pid
  private dir = $s/private
  ncalrpc dir = $s/ncalrpc
  log file = $s/log/%m.log
  passdb backend = tdbsam:$s/private/passdb.tdb
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
[room]
  path = $lab/share/smb
  read only = no
EOF
  printf '[global]\n  client min protocol = SMB2\n  disable netbios = yes\n' >"$s/client.conf"
  printf '%s\n%s\n' "$smb_password" "$smb_password" | smbpasswd -c "$s/smb.conf" -a -s root >/dev/null || return 1
  # A session of its own: when smbd ends it signals its whole process group.
  setsid smbd -F --no-process-group -s "$s/smb.conf" --debug-stdout -d1 >"$s/smbd.log" 2>&1 &
  pids+=($!)
  groups+=($!)
  wait_for 20 listening 445 || { say "Samba skipped: smbd did not start: $(tail -n 3 "$s/smbd.log")"; return 1; }
}

start_smbnetfs() {
  have smbnetfs || { say "smbnetfs skipped: smbnetfs is not installed"; return 1; }
  local m home
  for m in 1 2; do
    home="$lab/smbnetfs$m"
    mkdir -p "$home/.smb" "$lab/mnt/smb$m"
    printf '[global]\n  client min protocol = SMB2\n  disable netbios = yes\n' >"$home/.smb/smb.conf"
    printf 'auth "127.0.0.1" "root" "%s"\nsmb_query_browsers "false"\n' "$smb_password" >"$home/.smb/smbnetfs.conf"
    chmod 600 "$home/.smb/smbnetfs.conf"
    HOME=$home smbnetfs "$lab/mnt/smb$m" -f -o "config=$home/.smb/smbnetfs.conf" >"$home/smbnetfs.log" 2>&1 &
    pids+=($!)
    wait_for 15 mounted "$lab/mnt/smb$m" && wait_for 20 timeout 5 ls "$lab/mnt/smb$m/127.0.0.1/room" ||
      { say "smbnetfs skipped: mount $m failed: $(tail -n 3 "$home/smbnetfs.log")"; return 1; }
  done
}

windows_ready() {
  have "$python" && "$python" -c 'import samba.samba3.libsmb_samba_internal' 2>/dev/null
}

smbnetfs_up=0
if { wanted smbnetfs || wanted windows || wanted gvfs; } && start_smb; then
  kind_is "$lab/share/smb" local "the Samba server's own disk"
  if start_smbnetfs; then
    smbnetfs_up=1
    smb1="$lab/mnt/smb1/127.0.0.1/room"
    smb2="$lab/mnt/smb2/127.0.0.1/room"
    kind_is "$smb1" "fuse smbnetfs" "an smbnetfs mount"
    if wanted smbnetfs; then
      if have "$python"; then
        # smbnetfs lets both mounts create one new file: the program's lock is a folder there.
        exclusive_race "smbnetfs" "$smb1" "$smb2" told
        exclusive_race "smbnetfs and the Samba server's own disk" "$smb1" "$lab/share/smb" told
        exclusive_race "smbnetfs" "$smb1" "$smb2" must mkdir
      fi
      whole_loads "smbnetfs" "$smb1/grow.txt" "$smb2/grow.txt" "$lab/share/smb/grow.txt"
      run_room "smbnetfs, one mount" none "$big_room" "$lab/share/smb/chat.txt" \
        $(alternate "$smb1/chat.txt" "$smb1/chat.txt")
      run_room "smbnetfs, two mounts" reported "$big_room" "$lab/share/smb/chat.txt" \
        $(alternate "$smb1/chat.txt" "$smb2/chat.txt")
      join_leave "smbnetfs, joins and leaves through two mounts" "$lab/share/smb" "$smb1" "$smb2"
    fi
  fi
  if ! wanted windows; then
    :
  elif windows_ready; then
    if [ "$smbnetfs_up" -eq 1 ]; then
      run_room "Windows copies with copies on one smbnetfs mount" windows "$small_room" "$lab/share/smb/chat.txt" \
        $(alternate windows "$smb1/chat.txt")
    fi
    run_room "Windows copies with copies on the server's own disk" windows "$small_room" "$lab/share/smb/chat.txt" \
      $(alternate windows "$lab/share/smb/chat.txt")
  else
    say "Windows copies skipped: python3-samba is not installed"
  fi
fi

# --- gvfs -------------------------------------------------------------------------------------

# Starts GNOME's share client as on a machine of its own: gvfsd and gvfsd-fuse on a private
# session bus, in a process group of its own that the lab ends whole, with an smb:// mount of
# the Samba share at $lab/gvfs$1.
#   start_gvfs SUFFIX
start_gvfs() {
  local g="gvfs$1"
  [ -e "$lab/smb/smbd.log" ] && listening 445 || { say "gvfs skipped: no Samba server to reach"; return 1; }
  have /usr/libexec/gvfsd && have /usr/libexec/gvfsd-fuse && have gio && have dbus-run-session && have setsid ||
    { say "gvfs skipped: gvfs, gvfs-fuse, gvfs-backends or dbus is not installed"; return 1; }
  mkdir -p "$lab/$g" "$lab/$g-home" "$lab/$g-run"
  chmod 700 "$lab/$g-run"
  cat >"$lab/$g.sh" <<EOF
/usr/libexec/gvfsd --replace --no-fuse >"$lab/$g-d.log" 2>&1 &
/usr/libexec/gvfsd-fuse -f "$lab/$g" >"$lab/$g-fuse.log" 2>&1 &
for i in \$(seq 1 100); do grep -q " $lab/$g " /proc/self/mountinfo && break; sleep 0.1; done
printf 'root\nWORKGROUP\n%s\n' "$smb_password" | timeout 30 gio mount smb://127.0.0.1/room >"$lab/$g-gio.log" 2>&1
echo "mount: \$?" >>"$lab/$g-gio.log"
while [ ! -e "$lab/stop-$g" ]; do sleep 0.2; done
timeout 10 gio mount -u smb://127.0.0.1/room
EOF
  # setsid makes the session bus's process the leader of a new process group, in which the bus,
  # gvfsd, gvfsd-fuse and the backends they start all stay.
  HOME="$lab/$g-home" XDG_RUNTIME_DIR="$lab/$g-run" GVFS_REMOTE_VOLUME_MONITOR_IGNORE=1 \
    setsid dbus-run-session -- bash "$lab/$g.sh" >"$lab/$g-session.log" 2>&1 &
  pids+=($!)
  groups+=($!)
  local room="$lab/$g/smb-share:server=127.0.0.1,share=room"
  wait_for 40 timeout 5 test -d "$room" ||
    { say "gvfs skipped: the smb:// mount $g did not come up: $(tail -n 3 "$lab/$g-gio.log" "$lab/$g-session.log" 2>/dev/null | tr '\n' ' ')"; return 1; }
}

if wanted gvfs && start_gvfs ""; then
  gvfs_room="$lab/gvfs/smb-share:server=127.0.0.1,share=room"
  kind_is "$gvfs_room" "fuse gvfsd-fuse" "a gvfs-fuse mount"
  printf -- '--Velodi2 ChatSystem--\r\n' >"$lab/share/smb/chat.txt"
  sleep 0.5
  if timeout 30 "$roomtool" post "$gvfs_room/chat.txt" taro "through gvfs"; then
    if wait_for 10 grep -qx $'taro >through gvfs\r' "$lab/share/smb/chat.txt"; then
      say "gvfs: a post through gvfs-fuse went through"
    else
      fail "gvfs: the post did not reach the server"
    fi
  else
    fail "gvfs: a post through gvfs-fuse failed"
  fi
  # gvfs-fuse keeps one stream per file for all who open it: two copies on one machine that reach
  # the file through one gvfs mount must be kept apart by the lock file alone.
  posts=60 run_room "gvfs, two copies on one mount" none 3000 "$lab/share/smb/chat.txt" \
    "$gvfs_room/chat.txt" "$gvfs_room/chat.txt"
  if start_gvfs 2; then
    gvfs_room2="$lab/gvfs2/smb-share:server=127.0.0.1,share=room"
    kind_is "$gvfs_room2" "fuse gvfsd-fuse" "the second gvfs-fuse mount"
    if have "$python"; then
      exclusive_race "gvfs, two instances" "$gvfs_room" "$gvfs_room2" must
      exclusive_race "gvfs, two instances" "$gvfs_room" "$gvfs_room2" told mkdir
      [ "$smbnetfs_up" -eq 1 ] && exclusive_race "gvfs and smbnetfs" "$gvfs_room" "$smb1" told
    fi
    run_room "gvfs, two instances, one copy on each" reported "$big_room" "$lab/share/smb/chat.txt" \
      "$gvfs_room/chat.txt" "$gvfs_room2/chat.txt"
    if [ "$smbnetfs_up" -eq 1 ]; then
      name="gvfs, one copy on each instance beside four on each smbnetfs mount"
      # gvfs-fuse drops a save without a word where another client has the file open: each save
      # through it is looked at in place, and made again until it is there.
      run_room "$name" reported "$big_room" "$lab/share/smb/chat.txt" "$gvfs_room/chat.txt" "$gvfs_room2/chat.txt" \
        $(alternate "$smb1/chat.txt" "$smb2/chat.txt" 8)
      say "gvfs: the copies through gvfs-fuse: $(tail -n 1 "$(run_folder "$name")/c0.out"); $(tail -n 1 "$(run_folder "$name")/c1.out")"
      if cmp -s <(timeout 60 "$roomtool" load "$gvfs_room/chat.txt") "$(run_folder "$name")/final.txt"; then
        say "gvfs: the file through gvfs-fuse at the end is the server's"
      else
        say "gvfs: the file through gvfs-fuse at the end differs from the server's"
      fi
    fi
  fi
fi

if [ -n "${SHARE_LAB_THEN:-}" ]; then
  # For trying the program on the shares by hand: the mounts are up until the command ends.
  LAB=$lab bash -c "$SHARE_LAB_THEN"
fi

if [ "$failures" -ne 0 ]; then
  say "$failures check(s) failed (SHARE_LAB_KEEP=FOLDER keeps the copies' outputs)"
  exit 1
fi
say "all checks passed"
