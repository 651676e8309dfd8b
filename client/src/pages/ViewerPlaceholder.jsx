export default function ViewerPlaceholder() {
  return <div className="flex h-screen items-center justify-center bg-black text-sm text-white/60">Visualizzatore</div>;
}
