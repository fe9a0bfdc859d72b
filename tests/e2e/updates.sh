#!/usr/bin/env bash
# The update road end to end against nginx: the real program, every way a run can end, a run
# cut short and finished by the next one, and the wait for the running client.
# Usage: updates.sh BUILD_DIR [--wine WINDOWS_BUILD_DIR] [SCENARIO...]
source "$(dirname "$0")/lib.sh" "$@"

# The real program, as the client starts it: switched off, it starts the client at once;
# then it updates and starts the client again, arguments intact each time.
first_install() {
    local c="$PWD/Jogos Quorvex/Cliente São Paulo" name=QuorvexEmulator$exe round
    local arguments=(--perfil '' ' Jogador "Um" \' 'Ação' 'C:\pasta\')
    [ "$platform" = wine ] && name=quorvexemulator.EXE
    blob rel/data/textures.pak 300000 && blob "rel/data/maps/porto velho.bin" 120000
    put rel/LEIAME.txt "versao nova" && put rel/vazio.dat && { cat "$client_program" && echo novo; } >"rel/QuorvexEmulator$exe"
    serve "$PWD/rel" && release rel 2.0.0 7 --base-url "$base/" && client "$c"
    put "$c/LEIAME.txt" "versao antiga" && put "$c/LEIAME.txt.bak" "do jogador"
    put "$c/saves/slot1.sav" progresso && printf '{"enabled": false}' >"$c/updater_config.json"
    for round in "switched off" update; do
        # The client it starts after updating stays, so that its running image can be read.
        SAMPLE_CLIENT_LINGER_MS=$([ "$round$platform" = updatenative ] && echo -1) QT_QPA_PLATFORM=offscreen \
            timeout 60 "${runner[@]}" "$updater" --app-dir "$(winpath "$c")" \
            --app-executable "$name" "${arguments[@]/#/--launch-arg=}" >/dev/null 2>&1
        expect "$round: exit code 0" [ $? -eq 0 ]
        expect "$round: client started" started "$c" "${arguments[@]}"
        id=$(head -1 "$c/launch_record.txt") && rm -f "$c/launch_record.txt"
        configure "$c" "\"manifest_url\": \"$base/manifest.json\""
    done
    expect "release installed" installed rel "$c"
    expect "player's files kept" grep -qx progresso "$c/saves/slot1.sav"
    expect "player's backup kept" grep -qx "do jogador" "$c/LEIAME.txt.bak"
    # Today or, for a run across midnight UTC, yesterday.
    expect "version recorded" grep -qzE '"build": 7,.*"updated_at": "('$(date -u +%F)'|'$(date -u -d yesterday +%F)')T.*"version": "2.0.0"' "$c/version.json"
    if [ "$platform" = native ]; then
        pids+=("$id") && expect "the new client started" cmp -s "/proc/$id/exe" rel/QuorvexEmulator
        expect "the client keeps its run bit" [ -x "$c/QuorvexEmulator" ]
    fi
    expect "staging removed" [ ! -e "$c/.update-staging" ]
    [ "$platform" = native ] && expect "help" grep -q "Updater do cliente Quorvex" <(QT_QPA_PLATFORM=offscreen "$updater" --help)
}

# A failed run shows its dialog, ends with exit code 1 once it is dismissed, and starts nothing.
failure_dialog() {
    need xvfb-run xvfb && need xdotool xdotool
    local before
    put rel/a.pak novo && release rel 2.0 1 && rm rel/a.pak && serve "$PWD/rel" && client c
    before=$(snap c)
    env -u QT_QPA_PLATFORM xvfb-run -a -s '-nolisten tcp' bash -c '"$@" & p=$!
        timeout 60 xdotool search --sync --onlyvisible --name "^Atualizacao falhou" \
            windowfocus --sync key Return; wait $p' - timeout 90 "${runner[@]}" "$updater" \
        --app-dir "$(winpath "$PWD/c")" --app-executable "QuorvexEmulator$exe" >/dev/null 2>&1
    expect "exit code 1" [ $? -eq 1 ]
    expect "client folder untouched" [ "$(snap c)" = "$before" ]
    expect "client not started" [ ! -e c/launch_record.txt ]
}

# The real window, on the platform's own display, mid-download: the bar is drawn as far as the
# bytes on the disk, within what the last paint can lag behind.
bar_on_screen() {
    need xvfb-run xvfb && need python3 python3
    local size=30000000 part=c/.update-staging/2.0-build-1.part/big.bin held drawn
    blob rel/big.bin $size && offer 2.0 1 'limit_rate 1m;' && mkdir fb
    env -u QT_QPA_PLATFORM xvfb-run -a -s "-nolisten tcp -screen 0 640x480x24 -fbdir $PWD/fb" \
        bash -c '"$@" & echo $! >run.pid; wait $!' - timeout 90 "${runner[@]}" "$updater" \
        --app-dir "$(winpath "$PWD/c")" >/dev/null 2>&1 &
    # A fifth: clear of the percentage in the bar's middle and of the pointer.
    if wait_for 30 "[ \$(stat -c %s $part 2>/dev/null || echo 0) -ge $((size / 5)) ]"; then
        cp fb/Xvfb_screen0 screen && held=$(($(stat -c %s $part) * 100 / size)) && drawn=$(bar_drawn screen)
        expect "bar drawn at $drawn %, $held % fetched" [ $((drawn + 5)) -ge "$held" -a "$drawn" -le $((held + 1)) ]
    else fail "a fifth not fetched"; fi
    kill "$(cat run.pid)"; wait $!
}

# Every ending of a run, with what the driver saw. Rows: name | set-up | exit code | text.
endings() {
    local name setup code text lines
    for kind in ok missing bad tools self saves; do put srv/$kind/a.pak "$kind"; done
    put srv/tools/tools/new.dat ferramenta && put "srv/self/QuorvexUpdater$exe" outro && put srv/saves/saves
    for kind in ok missing bad tools self saves; do release srv/$kind 2.0 5 --min-client-version 1.0; done
    local entry='{"path": "%s", "hash": "%s", "url": "%s/a.pak"}'
    printf "{\"version\": \"9\", \"files\": [$entry, $entry]}" a.pak "$(sha256sum <srv/ok/a.pak | cut -c1-64)" ok \
        a.pak "$(sha256sum <srv/tools/a.pak | cut -c1-64)" tools >srv/twice.json
    printf "{\"version\": \"9\", \"files\": [$entry, $entry]}" a ab ok a/b ab ok >srv/both.json
    rm srv/missing/a.pak && put srv/bad/a.pak BAD && put srv/broken.json '{"version": '
    printf '{"version": "9"}' | tee srv/empty.json >srv/slow.json
    printf '{"version": "%0300d", "files": [{"path": "a", "hash": "ab", "url": "a"}]}' 9 >srv/long.json
    serve "$PWD/srv" 'location = /slow.json { limit_rate 1; }'
    local ok=$base/ok/manifest.json
    while IFS='|' read -r name setup code text; do
        fresh c && at=c
        client c "$ok"
        version c 1.0 1
        eval "$setup"
        lines=$(wc -l <"$log")
        if [[ $name == "updater in the release"* ]]; then driver=$PWD/c/QuorvexUpdater$exe run $at; else run c; fi
        expect "$name: exit code $code, not $?" [ $? = "$code" ]
        expect "$name: says '$text'" said "$(eval "printf '%s' \"$text\"")"
        if [ "$code" = 0 ]; then expect "$name: started" started "$PWD/c"; else
            expect "$name: not started" [ ! -e c/launch_record.txt ]; fi
        expect "$name: no password shown" not said segredo
        [[ $name == *", one request" ]] && expect "$name: one request" [ "$(tail -n +$((lines + 1)) "$log" | grep -c a.pak)" = 1 ]
        [[ $name == *", no request" ]] && expect "$name: no request" [ "$(wc -l <"$log")" = "$lines" ]
        [[ $name == *", nothing fetched" ]] && expect "$name: nothing fetched" not grep -q a.pak <(tail -n +$((lines + 1)) "$log")
        [[ $name == *"last wins" ]] && expect "$name: the last one's content" grep -qx tools c/a.pak
        [ -d c/saves ] && expect "$name: the player's folder kept" grep -qx progresso c/saves/slot1.dat
    done <<'ROWS'
no configuration|rm c/updater_config.json|0|status Atualizacao desativada: Nenhum endpoint de update configurado. Abrindo o cliente local.
configuration not an object|echo [] >c/updater_config.json|0|status Atualizacao ignorada: Falha ao ler updater_config.json. O cliente sera aberto mesmo assim.
mirrors alone start no check, no request|configure c "\"manifest_urls\": [\"$ok\"]"|0|Atualizacao desativada
unreadable version.json, no request|echo [] >c/version.json|1|finished 0 0 version.json invalido.
base installation too old|version c 0.9 9|1|finished 0 0 A atualizacao 2.0 (build 5) exige pelo menos a versao base 1.0. Instale um pacote mais recente manualmente.
up to date|version c 2.0 5|0|status Cliente atualizado: Versao local 2.0 (build 5) ja esta em dia.
up to date, client missing|version c 2.0 5; rm c/QuorvexEmulator*|1|finished 0 0 Executavel principal nao encontrado em $(winpath "$PWD/c/QuorvexEmulator$exe").
newer without files|client c "$base/empty.json"|1|finished 0 0 O manifesto remoto informou versao nova, mas nao trouxe arquivos.
manifest too slow|configure c "\"manifest_url\": \"$base/slow.json\", \"check_timeout_ms\": 0"|0|Nao foi possivel verificar: Tempo esgotado ao buscar o manifesto em $base/slow.json. Abrindo
last endpoint broken|configure c "\"manifest_urls\": [\"http://127.0.0.1:1/m.json\"], \"manifest_url\": \"$base/broken.json\""|0|Nao foi possivel verificar: manifest.json invalido. ($base/broken.json) Abrindo
manifest missing|client c "http://eu:segredo@${base#*//}/nothing.json"|0|Nao foi possivel verificar: Falha ao baixar o manifesto em http://eu@${base#*//}/nothing.json: 
first endpoint refused|configure c "\"manifest_urls\": [\"http://127.0.0.1:1/m.json\", \"$ok\"], \"manifest_url\": \"$base/broken.json\""|0|finished 1 1
version too long for a folder name|client c "$base/long.json"|1|finished 0 0 Nao foi possivel criar a pasta temporaria de update.
file missing on the server, one request|client c "http://eu:segredo@${base#*//}/missing/manifest.json"|1|finished 0 0 Falha ao baixar 'a.pak': 
file does not match|client c "$base/bad/manifest.json"|1|finished 0 0 Hash invalido para 'a.pak'. Esperado $(printf bad | sha256sum | cut -c1-64), recebido $(sha256sum srv/bad/a.pak | cut -c1-64).
target folder is a file, nothing fetched|client c "$base/tools/manifest.json"; put c/tools|1|finished 0 0 Nao foi possivel criar a pasta de destino para 'tools${sep}new.dat'.
the player's folder where a file goes, nothing fetched|client c "$base/saves/manifest.json"; put c/saves/slot1.dat progresso|1|finished 0 0 Ja existe uma pasta em 'saves'; ela nao sera substituida por um arquivo.
an empty folder where a file goes|client c "$base/saves/manifest.json"; mkdir c/saves|0|finished 1 1
a path both file and folder, nothing fetched|client c "$base/both.json"|1|finished 0 0 O manifesto usa 'a' como arquivo e como pasta.
one path listed twice, the last wins|client c "$base/twice.json"|0|finished 1 1
unsigned, the installed release dated later|client c "$base/ok/manifest.json"; sed -i 's/}/, "release_date": "2999-01-01T00:00:00Z"}/' c/version.json|0|finished 1 1
updater in the release, nothing fetched|client c "$base/self/manifest.json"; cp "$driver" "c/QuorvexUpdater$exe"|1|finished 0 0 Esta versao do updater ainda nao consegue atualizar a si mesma.
updater in the release, the folder given through a link, nothing fetched|client c "$base/self/manifest.json"; cp "$driver" "c/QuorvexUpdater$exe"; ln -sfn c cl; at=cl|1|finished 0 0 Esta versao do updater ainda nao consegue atualizar a si mesma.
ROWS
}

# The client given by --wait-pid: one that quits by itself, one that must be ended after 30 s,
# an unrelated program holding the id, which is never ended, and an id too large for the
# system's, which must not wrap round to some other process.
client_wait() {
    local name linger program code seconds text started id
    declare -A pid waiting
    put rel/data/mundo.pak novo && release rel 5.0 1 && serve "$PWD/rel"
    while IFS='|' read -r name linger program; do
        client $name && put $name/data/mundo.pak antigo && cp "$client_program" "$name/$program"
        SAMPLE_CLIENT_LINGER_MS=$linger "${runner[@]}" "$name/$program" &
        pids+=($!) && pid[$name]=$!
        expect "$name: client started" wait_for 10 "[ -s $name/launch_record.txt ]"
    done <<ROWS
quits|3000|QuorvexEmulator$exe
stays|-1|QuorvexEmulator$exe
other|-1|Outro$exe
ROWS
    client wraps && put wraps/data/mundo.pak antigo && echo $((2 ** 32 + 1)) >wraps/launch_record.txt
    started=$SECONDS
    for name in quits stays other wraps; do
        id=$(head -1 $name/launch_record.txt)
        "${runner[@]}" "$driver" --app-dir "$(winpath "$PWD/$name")" --app-executable \
            "QuorvexEmulator$exe" --wait-pid "$id" >$name.out 2>&1 &
        waiting[$name]=$!
    done
    while IFS='|' read -r name code seconds text; do
        out=$name.out && wait ${waiting[$name]}
        expect "$name: exit code $code, not $?" [ $? = "$code" ]
        expect "$name: after $seconds s" [ $((SECONDS - started)) $seconds ]
        expect "$name: says '$text'" grep -qF "$text" $name.out
    done <<'ROWS'
quits|0|-lt 30|finished 1 1
wraps|0|-lt 30|finished 1 1
stays|0|-ge 30|status Aplicando atualizacao: O cliente principal ainda esta aberto. Tentando encerrar automaticamente.
other|1|-ge 30|finished 0 0 O processo principal nao encerrou a tempo. Feche QuorvexEmulator.exe pelo Gerenciador de Tarefas e tente novamente.
ROWS
    expect "quits: not ended" not grep -q Tentando quits.out
    expect "stays: ended" wait_for 5 "gone ${pid[stays]}"
    expect "other: still running" kill -0 ${pid[other]}
    expect "other: files untouched" grep -qx antigo other/data/mundo.pak
}

# A run cut off mid-swap left a file only as its backup; its staged copy then vanishes before
# its turn: the old file is back under its own name, whole.
restore_backup() {
    put rel/a.pak novo && offer 2.0 1 && put c/a.pak.quorvex-bak antigo && linger c
    out=$PWD/out && waiting c "$out" && rm c/.update-staging/2.0-build-1/a.pak
    kill -9 "${pids[-1]}" && wait $!
    expect "told" said "finished 0 0 Falha ao copiar 'a.pak' para o destino final."
    expect "the old file back" grep -qx antigo c/a.pak
}

# What earlier runs left: another release's staging goes once this one is fetched, the whole
# staging folder once a release is in place; when the release is found installed, an old copy
# of a file in place goes, and one whose file is missing is its only copy and comes back.
leftovers() {
    put rel/a.pak novo && put rel/z.pak fim && offer 2.0 1 && version c 1.0 1 && mv rel/z.pak z
    blob c/.update-staging/1.5-build-1/x.pak 3000 && blob c/.update-staging/1.5-build-1.part/x.pak 10
    run c
    expect "a run that fails" said "finished 0 0 Falha ao baixar 'z.pak'"
    expect "another release's staging gone" [ -z "$(ls c/.update-staging | grep -v ^2.0-build-1)" ]
    mv z rel/z.pak && run c
    expect "installed" said "finished 1 1"
    expect "staging removed" [ ! -e c/.update-staging ]
    put c/a.pak.quorvex-bak velho && mv c/z.pak c/z.pak.quorvex-bak && put c/.update-staging/2.0-build-1/a.pak
    run c
    expect "up to date" said "Cliente atualizado"
    expect "staging removed again" [ ! -e c/.update-staging ]
    expect "an old copy of a file in place gone" [ ! -e c/a.pak.quorvex-bak ]
    expect "an only copy back" grep -qx fim c/z.pak
}

# The updater's own running files in a release: with self_update its executable is replaced,
# and on Windows a Qt library it loaded, with or without the key. Each is set aside while it
# runs and gone once a later run has started; nothing old ever comes back.
own_files() {
    local key round lib=${QUORVEX_QT_WINDOWS:-${winbuild:-}/qt-windows}/bin/Qt6Network.dll
    serve "$PWD/rel"
    for key in true false; do
        [ "$platform" = native ] && [ $key = false ] && break
        rm -rf c rel/* && put rel/a.pak novo && client c && cp "$driver" "c/QuorvexUpdater$exe"
        cp "c/QuorvexUpdater$exe" rel/ && [ $key = true ] && echo v2 >>"rel/QuorvexUpdater$exe"
        [ "$platform" = wine ] && cp "$lib" c/ && { cat "$lib" && echo $key; } >rel/Qt6Network.dll
        release rel 2.0 1 && configure c "\"manifest_url\": \"$base/manifest.json\", \"self_update\": $key"
        for round in install "next run"; do
            driver=$PWD/c/QuorvexUpdater$exe run c
            expect "$key, $round: finished" said "finished 1"
            expect "$key, $round: installed" installed rel c
            # Each run starts the client, which writes in the folder: let it finish first.
            expect "$key, $round: client started" started "$PWD/c" && rm -f c/launch_record.txt
        done
        expect "$key: nothing set aside left" [ -z "$(find c -name '*.quorvex-old' -o -name '*.quorvex-bak')" ]
    done
}

# Killed at random moments; the next run always finishes the job.
crash_loop() {
    local i round start ms d killed=0 seed=$RANDOM until=$((SECONDS + 30))
    for i in $(seq 0 119); do blob "rel/data/$((i % 7))/f$i.dat" $((2000 + 37 * i)); done
    release rel 4.0 2 && serve "$PWD/rel" && client full
    start=$(date +%s%N) && run full
    ms=$((($(date +%s%N) - start) / 1000000 + 20))
    RANDOM=$seed
    for round in $(seq 12); do
        # Under wine every start costs seconds: three rounds there, more while none was cut.
        [ $round -le 3 ] || [ $killed -eq 0 ] || { [ $SECONDS -lt $until ] && [ "$platform" = native ]; } || break
        # A folder per round: the client a finished run started may still be writing in the last.
        d=c$round && client $d && version $d 3.9 9 && put $d/saves/slot.sav progresso
        for i in $(seq 0 10 119); do put "$d/data/$((i % 7))/f$i.dat" antigo; done
        i=$((RANDOM % ms))
        # Only the run is killed, and waited for: killing timeout's whole group kills timeout
        # first, and the rerun could meet the lock of a run still dying. Under wine the lock
        # file goes once the wine server has seen the process end.
        timeout --foreground -s KILL "$((i / 1000)).$(printf %03d $((i % 1000)))" "${runner[@]}" \
            "$driver" --app-dir "$(winpath "$PWD/$d")" >/dev/null 2>&1 || killed=$((killed + 1))
        [ "$platform" = native ] || wait_for 10 "[ ! -e $d/.quorvex-updater.lock ]"
        run $d
        local where="round $round, seed $seed"
        expect "$where: finished" said "finished 1"
        expect "$where: installed" installed rel $d
        expect "$where: save kept" grep -qx progresso $d/saves/slot.sav
        expect "$where: version" grep -q '"version": "4.0"' $d/version.json
        expect "$where: nothing left over" [ -z "$(find $d -name '*bak' -o -name '*.quorvex-new' -o -name .update-staging)" ]
    done
    expect "some runs were cut short" [ $killed -gt 0 ]
}

# --repair on the installed release, whatever its record holds: a damaged file and a missing one
# fetched again, an intact one not, a file the release does not list left alone, the record
# written anew and the client started.
repair() {
    local record lines
    put rel/a.pak novo && put rel/data/b.pak outro && put rel/c.pak intacto && offer 2.0 1
    for record in "version c 2.0 1" "echo '{\"version\": ' >c/version.json" "mkdir -p c/version.json/x"; do
        fresh c && client c && cp rel/c.pak c/ && put c/a.pak estragado && put c/notas.txt minhas
        eval "$record" && lines=$(wc -l <"$log") && run c --repair
        expect "$record: checked" said "status Verificando arquivos: Comparando os arquivos instalados com a versao 2.0 (build 1)."
        expect "$record: the missing one fetched" said "status Reparando arquivos: data${sep}b.pak"
        expect "$record: told" said "status Reparo concluido: 2 arquivos reparados. Abrindo o cliente."
        expect "$record: repaired" installed rel c
        expect "$record: the intact one not fetched" not grep -q c.pak <(tail -n +$((lines + 1)) "$log")
        expect "$record: unlisted file kept" grep -qx minhas c/notas.txt
        expect "$record: record written" grep -qzE '"build": 1,.*"version": "2.0"' c/version.json
        expect "$record: client started" started "$PWD/c"
    done
}

# The log for support: options without the client's arguments, statuses, each endpoint with its
# answer but no password or query, files fetched and kept with their bytes, the rate, the end
# and its exit code. Past 1 MiB one old file is kept; a log that cannot be written fails nothing.
run_log() {
    local l=c/updater.log
    put rel/a.pak novo && put rel/b.pak igual && offer 2.0 1 && cp rel/b.pak c/
    configure c "\"manifest_urls\": [\"http://eu:segredo@127.0.0.1:1/m.json\", \"$base/manifest.json?chave=xyz\"], \"manifest_url\": \"$base/m.json\""
    # 100 bytes short of 1 MiB: the first line still fits, the second sets the log aside.
    head -c 1048476 /dev/zero | tr '\0' x >$l
    run c --launch-arg sessao-secreta
    expect "set aside past 1 MiB" grep -q xxxx $l.1
    expect "each line once on the way" [ "$(cat $l.1 $l | grep -c "inicio: QuorvexUpdater")" = 1 ]
    expect "nothing secret" not grep -qE "segredo|xyz|sessao-secreta|xxxx" $l
    while read -r line; do expect "says '$line'" grep -qF -- "$line" $l; done <<ROWS
opcoes: --app-dir "$(winpath "$PWD/c")" --app-executable "$(winpath "$PWD/c/QuorvexEmulator$exe")" --wait-pid 0 --launch-arg <oculto>
status: Verificando atualizacoes: Consultando $base/m.json
endpoint http://eu@127.0.0.1:1/m.json: Falha ao baixar o manifesto em http://eu@127.0.0.1:1/m.json:
endpoint $base/manifest.json?<oculto>: manifesto aceito, versao 2.0 (build 1), 2 arquivos
arquivo mantido: b.pak (5 bytes, ja instalado)
arquivo baixado: a.pak (4 bytes em
download: 1 arquivos, 4 bytes recebidos em
fim (codigo de saida 0): sucesso, arquivos instalados
ROWS
    head -c 1100000 /dev/zero | tr '\0' y >$l && echo '[]' >c/version.json && run c
    expect "one old file kept" grep -q yyyy $l.1 && expect "older gone" not grep -q xxxx $l.1
    expect "a failure's end" grep -qF "fim (codigo de saida 1): falha: version.json invalido." $l
    rm -rf $l* c/version.json && mkdir -p $l/x && run c
    expect "a folder at its name fails nothing" said "finished 1 1"
}

scenarios first_install failure_dialog bar_on_screen endings client_wait restore_backup leftovers own_files crash_loop repair run_log
