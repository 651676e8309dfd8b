let ctx = null;

function tone(audio, freq, start) {
  const osc = audio.createOscillator();
  const gain = audio.createGain();
  osc.type = 'sine';
  osc.frequency.value = freq;
  gain.gain.setValueAtTime(0.0001, start);
  gain.gain.exponentialRampToValueAtTime(0.08, start + 0.01);
  gain.gain.exponentialRampToValueAtTime(0.0001, start + 0.18);
  osc.connect(gain).connect(audio.destination);
  osc.start(start);
  osc.stop(start + 0.2);
}

// Two-tone chime for incoming chat; silent where there is no audio.
export function chime() {
  try {
    const Audio = window.AudioContext ?? window.webkitAudioContext;
    if (!Audio) return;
    ctx ??= new Audio();
    ctx.resume?.().catch?.(() => {});
    const t = ctx.currentTime;
    tone(ctx, 880, t);
    tone(ctx, 1320, t + 0.09);
  } catch {
    // No sound is better than a broken page.
  }
}
