; The demo's digital driver: only its header matters. Digital drivers are
; emulated by the INT 66h services, so this code never runs.
bits 16
org 130h
    mov ax, 1
    iret
