import { useEffect, useState, useSyncExternalStore } from 'react';
import { createCmModel } from './model.js';

export function useCm() {
  const [model] = useState(() => createCmModel());
  useEffect(() => {
    model.start();
    return () => model.stop();
  }, [model]);
  const state = useSyncExternalStore(model.subscribe, model.getState);
  return { model, state };
}
