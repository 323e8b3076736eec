; The demo's FM music driver: a small Miles-style MIDI driver for the OPL2
; part of the chip at 388h, assembled with org 130h and given its header by
; ail3write. The game module carries it recompiled, so its calls run as
; translated code and its port writes reach the emulated chip.
;
; INT 66h, AX = function:
;   0300h  finds the chip through its timers and sets up nine voices;
;          AX = 1, or 0 when there is no chip
;   0301h  DX:AX the description table, CX:BX the state table; the MIDI
;          messages go 100h bytes into the state table, as with an emulated
;          driver
;   0306h  every voice off
;   0502h  plays CX messages from the message buffer: note-on and note-off
;          on channels 0 to 8; other messages are skipped (two bytes for
;          C0h-DFh, three for the rest)
;   others AX = 1
bits 16
org 130h

OPL equ 388h

entry:
    push ds
    push si
    push di
    push cs
    pop ds
    cmp ax, 0300h
    je init
    cmp ax, 0301h
    je tables
    cmp ax, 0306h
    je silence
    cmp ax, 0502h
    je xmit
    mov ax, 1
done:
    pop di
    pop si
    pop ds
    iret

; AL = register, AH = value; the status reads give the chip its pauses.
opl_write:
    push ax
    push dx
    mov dx, OPL
    out dx, al
    in al, dx
    in al, dx
    inc dx
    mov al, ah
    out dx, al
    dec dx
    in al, dx
    in al, dx
    in al, dx
    in al, dx
    pop dx
    pop ax
    ret

; Timer 1 preset to FFh runs out after 80 microseconds: a chip is there when
; the status shows nothing before the start and C0h after it.
init:
    mov ax, 6004h
    call opl_write
    mov ax, 8004h
    call opl_write
    mov dx, OPL
    in al, dx
    mov bl, al
    mov ax, 0FF02h
    call opl_write
    mov ax, 2104h
    call opl_write
    mov cx, 200
.wait:
    in al, dx
    dec cx
    jnz .wait
    in al, dx
    mov bh, al
    mov ax, 6004h
    call opl_write
    mov ax, 8004h
    call opl_write
    and bl, 0E0h
    jnz .none
    and bh, 0E0h
    cmp bh, 0C0h
    jne .none
    call voices
    mov ax, 1
    jmp done
.none:
    xor ax, ax
    jmp done

; Each voice a soft sine: the modulator silent, the carrier sustained.
voices:
    mov ax, 2001h              ; waveform select on
    call opl_write
    xor si, si
.voice:
    mov bl, [mod_op + si]
    xor di, di
.row:
    mov al, [rows + di]
    add al, bl
    mov ah, [rows + di + 1]
    call opl_write
    add al, 3
    mov ah, [rows + di + 2]
    call opl_write
    add di, 3
    cmp di, rows_end - rows
    jb .row
    mov ax, si
    add al, 0C0h
    mov ah, 0
    call opl_write
    inc si
    cmp si, 9
    jb .voice
    ret

silence:
    xor si, si
.off:
    mov ax, si
    add al, 0B0h
    mov ah, 0
    call opl_write
    inc si
    cmp si, 9
    jb .off
    mov ax, 1
    jmp done

tables:
    mov ax, description
    mov bx, state
    mov cx, cs
    mov dx, cs
    jmp done

xmit:
    mov si, state + 100h
.next:
    test cx, cx
    jz .end
    cmp si, state + 300h
    jae .end
    mov al, [si]
    mov bl, al
    and bl, 0F0h
    cmp bl, 0C0h
    je .short
    cmp bl, 0D0h
    je .short
    mov dl, [si + 1]           ; key
    mov dh, [si + 2]           ; velocity
    add si, 3
    and al, 0Fh                ; channel
    cmp al, 9
    jae .done
    cmp bl, 80h
    je .off
    cmp bl, 90h
    jne .done
    test dh, dh
    jz .off
    call note_on
    jmp .done
.off:
    call note_off
    jmp .done
.short:
    add si, 2
.done:
    dec cx
    jmp .next
.end:
    mov ax, 1
    jmp done

; AL = channel, DL = key. Block = octave (MIDI 60 is C4, block 4), kept
; between 0 and 7; the F-number from the twelve notes of block 4.
note_on:
    push bx
    push cx
    mov cl, al
    mov al, dl
    xor ah, ah
    mov bl, 12
    div bl                     ; AL = octave + 1, AH = note
    mov bl, ah
    xor bh, bh
    shl bx, 1
    mov dx, [fnum + bx]
    sub al, 1
    jnc .low
    xor al, al
.low:
    cmp al, 7
    jbe .block
    mov al, 7
.block:
    shl al, 2
    or al, dh
    or al, 20h                 ; key on
    xor ch, ch
    mov bx, cx
    mov [keyed + bx], al
    mov ah, dl
    mov al, cl
    add al, 0A0h
    call opl_write
    mov ah, [keyed + bx]
    mov al, cl
    add al, 0B0h
    call opl_write
    pop cx
    pop bx
    ret

; AL = channel: the same block and F-number without the key-on bit.
note_off:
    push bx
    mov bl, al
    xor bh, bh
    mov ah, [keyed + bx]
    and ah, 1Fh
    mov [keyed + bx], ah
    add al, 0B0h
    call opl_write
    pop bx
    ret

mod_op:  db 0, 1, 2, 8, 9, 10, 16, 17, 18
; register, modulator value, carrier value
rows:    db 20h, 21h, 21h          ; sustained, multiple 1
         db 40h, 3Fh, 00h          ; modulator silent, carrier loud
         db 60h, 0F0h, 0F3h        ; fast attack, slow decay
         db 80h, 0Fh, 14h          ; sustain level, release
         db 0E0h, 0, 0             ; sine
rows_end:
fnum:    dw 345, 365, 387, 410, 435, 460, 488, 517, 547, 580, 615, 651
keyed:   times 9 db 0
description:
         dd 0, 0
         dw 9, 16, 1, 10           ; voices, highest and lowest melodic channel, percussion
state:   times 300h db 0
