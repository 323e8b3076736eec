; Start-up of the demo program: the DOS extender enters here with flat CS, DS
; and SS; the stack is the LE executable's initial stack.
bits 32
section .text

global _start
global demo_setjmp
global demo_longjmp
global timer_isr
global int21
global int31
global int10
global int16
global int33
global kbd_isr
global mouse_handler
extern key_codes
extern key_count
extern mouse_events
extern mouse_buttons
extern mouse_x
extern mouse_y
extern mouse_calls
extern demo_main
extern timer_ticks
extern old_timer_off
extern old_timer_sel

_start:
    cld
    mov ax, ds                ; ES comes as the PSP selector; the C code wants it flat
    mov es, ax
    call demo_main
    mov ah, 4Ch               ; exit with the number of failed checks
    int 21h
.hang:
    hlt
    jmp .hang

; int demo_setjmp(jmp_buf): saves ebx, esi, edi, ebp, esp and the return address.
demo_setjmp:
    mov eax, [esp+4]
    mov [eax], ebx
    mov [eax+4], esi
    mov [eax+8], edi
    mov [eax+12], ebp
    lea ecx, [esp+4]
    mov [eax+16], ecx
    mov ecx, [esp]
    mov [eax+20], ecx
    xor eax, eax
    ret

; void demo_longjmp(jmp_buf, int value): never returns.
demo_longjmp:
    mov edx, [esp+4]
    mov eax, [esp+8]
    test eax, eax
    jnz .nonzero
    inc eax
.nonzero:
    mov ebx, [edx]
    mov esi, [edx+4]
    mov edi, [edx+8]
    mov ebp, [edx+12]
    ; Return to the saved address with the saved stack, as the C library's
    ; longjmp of the time does.
    mov esp, [edx+16]
    mov ecx, [edx+20]
    push ecx
    ret

; IRQ 0: counts ticks, then acknowledges the interrupt controller.
timer_isr:
    push eax
    push ds
    mov ax, 10h
    mov ds, ax
    inc dword [timer_ticks]
    mov al, 20h
    out 20h, al
    pop ds
    pop eax
    iretd

; void int21(Regs *) and int31(Regs *): the record holds eax, ebx, ecx, edx,
; esi, edi and the carry flag out.
%macro SERVICE 2
%1:
    push ebp
    push ebx
    push esi
    push edi
    mov ebp, [esp+20]
    mov eax, [ebp]
    mov ebx, [ebp+4]
    mov ecx, [ebp+8]
    mov edx, [ebp+12]
    mov esi, [ebp+16]
    mov edi, [ebp+20]
    int %2
    mov [ebp], eax
    mov [ebp+4], ebx
    mov [ebp+8], ecx
    mov [ebp+12], edx
    mov [ebp+16], esi
    mov [ebp+20], edi
    setc al
    movzx eax, al
    mov [ebp+24], eax
    pop edi
    pop esi
    pop ebx
    pop ebp
    ret
%endmacro

SERVICE int21, 21h
SERVICE int31, 31h
SERVICE int10, 10h
SERVICE int33, 33h

; int16: the record's carry slot receives ZF (set when no key waits).
int16:
    push ebp
    push ebx
    mov ebp, [esp+12]
    mov eax, [ebp]
    int 16h
    mov [ebp], eax
    setz al
    movzx eax, al
    mov [ebp+24], eax
    pop ebx
    pop ebp
    ret

; IRQ 1: keeps the scan code, acknowledges the controller.
kbd_isr:
    push eax
    push ebx
    push ds
    mov ax, 10h
    mov ds, ax
    in al, 60h
    mov ebx, [key_count]
    and ebx, 63
    mov [key_codes+ebx], al
    inc dword [key_count]
    mov al, 20h
    out 20h, al
    pop ds
    pop ebx
    pop eax
    iretd

; Mouse event handler: AX events, BX buttons, CX and DX the position.
mouse_handler:
    push ds
    push eax
    mov ax, 10h
    mov ds, ax
    pop eax
    or [mouse_events], eax
    mov [mouse_buttons], ebx
    mov [mouse_x], ecx
    mov [mouse_y], edx
    inc dword [mouse_calls]
    pop ds
    retf
